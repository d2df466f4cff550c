"""How the service reads a request that may resume, from the outside with raw HTTP
clients: with resume on (a fleet of one on an event stream of its own), a cross-origin
page's reconnect under an origin allow list (and the answer to an origin not on it), a
non-empty id replacing `catchup-period` on /events, the `Last-Event-ID` header winning
over the `last-event-id` query parameter; and, with resume off, an id that changes no byte
of any stream.

Where a check says a response holds nothing more than some blocks, one more item is sent
after them and the response is read up to it: whatever the service would have added comes
before it."""
import itertools
import json
import re
import urllib.parse

import pytest

from event_bodies import deposit_event, intent_event
from service_runner import broadcast, publish
from sse_blocks import SseResponse

ALLOWED = "https://app.example"
VARY = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"
markers = itertools.count(1)


class AnyId:
    """Stands for an id the check cannot know in advance (a fresh position's)."""

    def __eq__(self, other):
        return isinstance(other, str) and other != ""

    def __repr__(self):
        return "<any id>"


def shape(fields):
    """Each block as what it is: ("heartbeat",), ("position", id), ("reset", reason), or
    ("item", id or None, data)."""
    out = []
    for block in fields:
        if block == {"comment": "heartbeat"}:
            out.append(("heartbeat",))
        elif block.get("event") == "position" and block.get("data") == "{}" and set(block) == {"id", "event", "data"}:
            out.append(("position", block["id"]))
        elif block.get("event") == "reset" and set(block) == {"id", "event", "data"}:
            out.append(("reset", json.loads(block["data"])["reason"]))
        elif "data" in block and set(block) <= {"id", "data"}:
            out.append(("item", block.get("id"), block["data"]))
        else:
            out.append(("unexpected", block))
    return out


def items_of(response):
    return [(kind[1], kind[2]) for kind in shape(response.fields()) if kind[0] == "item"]


def items_after(response, event_id):
    """The items `response` received after the one with `event_id`."""
    items = items_of(response)
    return items[[i for i, _ in items].index(event_id) + 1:]


def received(needle):
    """A condition: a whole block of the response holds `needle`."""
    return lambda response: any(needle in block for block in response.blocks)


def has_position(response):
    return any(kind[0] in ("position", "reset") for kind in shape(response.fields()))


def follow(port, target):
    """A resume-mode client that stays connected: every item of the stream, with its id."""
    follower = SseResponse(port, target)
    follower.read_until(has_position, 20, f"the position of {target}")
    return follower


def deposits_until(response, tx_hash):
    response.read_until(received(f'"{tx_hash}"'), 20, f"the deposit {tx_hash}")


def publish_deposits(service, user, hashes):
    publish(service.amqp_url, service.name, [deposit_event(user, h) for h in hashes])


def expect_blocks_then_marker(response, expected, marker):
    """The response holds exactly the `expected` blocks, then the item carrying `marker`."""
    got = shape(response.fields())
    marker_at = next(n for n, kind in enumerate(got) if kind[0] == "item" and marker in kind[2])
    assert got[:marker_at] == expected
    assert got[marker_at][1], f"the item after the replay has no id: {got[marker_at]}"


@pytest.fixture(scope="module")
def listed(instances):
    """Resume on, and cross-origin answers only for the listed origins."""
    return instances.start("resume_requests", settings=instances.resume_settings(
        "resume_requests", TIDEWIRE_ALLOWED_ORIGINS=f"{ALLOWED},http://127.0.0.1:3000"))


def cors_headers(response):
    return [(name, value) for name, value in response.headers if name.startswith("access-control-")]


def test_a_listed_origins_page_resumes_with_its_id_and_an_unlisted_one_gets_no_cors(listed):
    follower = follow(listed.port, "/users/UA?last-event-id=")
    try:
        publish_deposits(listed, "UA", ["tx-1", "tx-2"])
        deposits_until(follower, "tx-2")
        (first_id, _), (second_id, second) = items_of(follower)

        # A page whose code sends Last-Event-ID itself (a fetch-based EventSource) asks
        # first; the native EventSource sends it without asking.
        preflight = {"Access-Control-Request-Method": "GET", "Access-Control-Request-Headers": "last-event-id"}
        asked = SseResponse(listed.port, "/users/UA?last-event-id=", {"Origin": ALLOWED, **preflight}, method="OPTIONS")
        assert asked.status == 200
        assert sorted(cors_headers(asked)) == [
            ("access-control-allow-credentials", "true"), ("access-control-allow-headers", "last-event-id"),
            ("access-control-allow-methods", "GET"), ("access-control-allow-origin", ALLOWED)], asked.headers
        assert asked.header("vary") == VARY
        asked.close()
        refused = SseResponse(listed.port, "/users/UA?last-event-id=", {"Origin": "https://evil.example", **preflight},
                              method="OPTIONS")
        assert refused.status == 200 and cors_headers(refused) == [], refused.headers
        assert refused.header("vary") == VARY
        refused.close()

        # The browser's reconnect: the page's URL, its origin and the last id it saw.
        reconnect = {"Accept": "text/event-stream", "Cache-Control": "no-cache", "Last-Event-ID": first_id}
        back = SseResponse(listed.port, "/users/UA?last-event-id=", {"Origin": ALLOWED, **reconnect})
        other = SseResponse(listed.port, "/users/UA?last-event-id=", {"Origin": "https://evil.example", **reconnect})
        try:
            assert back.status == 200 and back.header("content-type") == "text/event-stream"
            # The origin itself, once: the streams' own `*` does not stay beside it.
            assert sorted(cors_headers(back)) == [("access-control-allow-credentials", "true"),
                                                  ("access-control-allow-origin", ALLOWED)], back.headers
            assert back.header("vary") == VARY
            publish_deposits(listed, "UA", ["tx-a-marker"])
            deposits_until(back, "tx-a-marker")
            expect_blocks_then_marker(back, [("heartbeat",), ("position", first_id), ("item", second_id, second)],
                                      "tx-a-marker")

            # An unlisted origin is answered without a single Access-Control-* header, so
            # its page never reads the stream.
            assert other.status == 200 and other.header("content-type") == "text/event-stream"
            assert cors_headers(other) == [], other.headers
            assert other.header("vary") == VARY
        finally:
            back.close()
            other.close()
    finally:
        follower.close()


def test_a_non_empty_id_replaces_the_catchup_period(instances):
    """On /events the window's stored events are replayed only to a client without an id
    (or with an empty one); one with an id gets exactly what followed its id, whichever way
    it gives it, and an id of nobody's gets a reset and no history either."""
    service = instances.start("resume_catchup", settings=instances.resume_settings("resume_catchup"))
    follower = follow(service.port, "/events?last-event-id=")
    try:
        for message in ("first", "second", "third"):
            assert broadcast(service.port, service.token, message)["success"] is True
        follower.read_until(lambda r: len(items_of(r)) == 3, 20, "the three broadcasts")
        first_id = items_of(follower)[0][0]
        quoted = urllib.parse.quote(first_id)
        cases = [
            # (what, target, headers, how the stream starts: after an id, reset, or fresh with the history)
            ("the header", "/events?catchup-period=5min", {"Last-Event-ID": first_id}, "after"),
            ("the query", f"/events?catchup-period=5min&last-event-id={quoted}", {}, "after"),
            ("the query, the period after it", f"/events?last-event-id={quoted}&catchup-period=10min", {}, "after"),
            ("an id of nobody's", "/events?catchup-period=5min", {"Last-Event-ID": "nobody-s-id"}, "reset"),
            # Empty: ids from now on, and the window's history first, as without resume.
            ("an empty id", "/events?catchup-period=5min&last-event-id=", {}, "fresh"),
        ]
        for case, target, headers, start in cases:
            # The follower has every event stored so far, in order, each with its id.
            if start == "after":
                expected = [("heartbeat",), ("position", first_id),
                            *[("item", i, d) for i, d in items_after(follower, first_id)]]
            elif start == "reset":
                expected = [("heartbeat",), ("reset", "unknown")]
            else:
                expected = [*[("item", None, d) for _, d in items_of(follower)], ("heartbeat",),
                            ("position", AnyId())]
            response = SseResponse(service.port, target, headers)
            try:
                assert response.status == 200, case
                response.read_until(has_position, 20, f"the position ({case})")
                marker = f"marker-{next(markers)}"
                assert broadcast(service.port, service.token, marker)["success"] is True
                response.read_until(received(marker), 20, f"the marker ({case})")
                follower.read_until(received(marker), 20, f"the marker at the follower ({case})")
                try:
                    expect_blocks_then_marker(response, expected, marker)
                except AssertionError as failure:
                    raise AssertionError(f"{case}: {failure}") from None
            finally:
                response.close()
    finally:
        follower.close()


def test_the_header_id_wins_over_the_query_id(listed):
    follower = follow(listed.port, "/users/UC?last-event-id=")
    try:
        publish_deposits(listed, "UC", ["tx-1", "tx-2", "tx-3"])
        deposits_until(follower, "tx-3")
        ids = [event_id for event_id, _ in items_of(follower)]
        one, two = ids[0], ids[1]
        cases = [
            # (what, Last-Event-ID, the query's value, how the stream starts: from an id, fresh, or reset)
            ("the later id in the header", two, urllib.parse.quote(one), ("from", two)),
            ("the earlier id in the header", one, urllib.parse.quote(two), ("from", one)),
            # Twice in the query would be an id of nobody's; the header makes the query unread.
            ("an id in the header, the query unreadable", two, "x&last-event-id=y", ("from", two)),
            ("an empty header", "", urllib.parse.quote(one), ("fresh",)),
            ("an id of nobody's in the header", "nobody-s-id", urllib.parse.quote(one), ("reset", "unknown")),
        ]
        for case, header, query, start in cases:
            if start[0] == "from":
                expected = [("heartbeat",), ("position", start[1]),
                            *[("item", i, d) for i, d in items_after(follower, start[1])]]
            elif start[0] == "fresh":
                expected = [("heartbeat",), ("position", AnyId())]
            else:
                expected = [("heartbeat",), start]
            response = SseResponse(listed.port, f"/users/UC?last-event-id={query}", {"Last-Event-ID": header})
            try:
                assert response.status == 200, case
                response.read_until(has_position, 20, f"the position ({case})")
                marker = f"tx-c-marker-{next(markers)}"
                publish_deposits(listed, "UC", [marker])
                deposits_until(response, marker)
                deposits_until(follower, marker)
                try:
                    expect_blocks_then_marker(response, expected, marker)
                except AssertionError as failure:
                    raise AssertionError(f"{case}: {failure}") from None
            finally:
                response.close()
    finally:
        follower.close()


def without_later_heartbeats(text):
    """The body with the heartbeats after the first one taken out: each response has its own
    30-s timer, so a slow run may see one more in one of two responses."""
    head, sep, rest = text.partition(": heartbeat\n\n")
    return head + sep + rest.replace(": heartbeat\n\n", "")


def test_with_resume_off_an_id_changes_no_byte(instances):
    """With resume off (the default), each stream with a Last-Event-ID header, an empty one
    or a last-event-id query answers exactly as it does without: the same headers (but a
    date) and the same body, with no id, event or retry field."""
    service = instances.start("resume_off_ids")
    some_id = "abc123-d1-1-0123456789ab"
    quoted = urllib.parse.quote(some_id)
    # Stored before the catch-up clients come, for their history.
    assert broadcast(service.port, service.token, "stored before")["success"] is True
    cases = {
        "/events": [({"Last-Event-ID": some_id}, "/events"), ({}, f"/events?last-event-id={quoted}"),
                    ({"Last-Event-ID": ""}, "/events")],
        "/events?catchup-period=5min": [({"Last-Event-ID": some_id}, "/events?catchup-period=5min"),
                                        ({}, f"/events?catchup-period=5min&last-event-id={quoted}")],
        "/request/Req0": [({"Last-Event-ID": some_id}, "/request/Req0"), ({}, "/request/Req0?last-event-id=")],
        "/users/UD": [({"Last-Event-ID": some_id}, "/users/UD"), ({"Last-Event-ID": ""}, "/users/UD"),
                      ({}, f"/users/UD?last-event-id={quoted}")],
    }
    # Each stream's last item: the events are handled in the order they are published.
    last = {"/events": '"scale-4"', "/events?catchup-period=5min": '"scale-4"', "/request/Req0": '"scale-3"',
            "/users/UD": '"tx-d"'}
    opened = []
    try:
        for plain, variants in cases.items():
            opened.append((plain, "no id", SseResponse(service.port, plain)))
            opened += [(plain, f"{target} {headers}", SseResponse(service.port, target, headers))
                       for headers, target in variants]
        for _, _, response in opened:
            response.read_until(lambda r: ": heartbeat\n\n" in r.text, 20, "the first heartbeat")
        publish(service.amqp_url, service.name,
                [intent_event(3), deposit_event("UD", "tx-d"), intent_event(4)], queue=service.name)
        for plain, case, response in opened:
            response.read_until(received(last[plain]), 20, f"the last item of {plain} ({case})")
        reference = {plain: response for plain, case, response in opened if case == "no id"}
        for plain, case, response in opened:
            assert response.status == 200, (plain, case)
            body = without_later_heartbeats("".join(response.blocks))
            assert not re.search(r"^(id|event|retry):", body, re.M), (plain, case, body)
            assert body.startswith(": heartbeat\n\n" if plain != "/events?catchup-period=5min" else "data: {"), body
            if case == "no id":
                continue
            same = reference[plain]
            assert [h for h in response.headers if h[0] != "date"] == [h for h in same.headers if h[0] != "date"], \
                (plain, case)
            assert body == without_later_heartbeats("".join(same.blocks)), (plain, case)
        assert "stored before" in reference["/events?catchup-period=5min"].text
        assert "stored before" not in reference["/events"].text
    finally:
        for _, _, response in opened:
            response.close()
