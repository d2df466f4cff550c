"""The deployment kit's alerts against a real scrape: every metric an alert's expression
reads, with its label matchers and the labels it groups by, is in the service's /metrics
once the service has done the things the series count. A metric renamed in the service
or in the rules leaves an alert that never fires, which `promtool test rules` (fed series
written by hand) cannot see."""
import pathlib
import re

import yaml

from event_bodies import intent_event
from service_runner import SseReader, delete_queue, free_port, http_get, publish, run_name, wait_until

RULES = pathlib.Path(__file__).resolve().parents[2] / "deploy" / "prometheus" / "tidewire-alerts.yml"

# Names in PromQL that are not metrics: aggregations, functions, and keywords.
NOT_METRICS = {
    "sum", "min", "max", "avg", "group", "stddev", "stdvar", "count", "count_values", "bottomk", "topk",
    "quantile", "by", "without", "on", "ignoring", "group_left", "group_right", "bool", "and", "or", "unless",
    "offset", "inf", "nan",
}
GROUPING = ("by", "without", "on", "ignoring", "group_left", "group_right")
# Labels the scrape adds, not the service.
SCRAPE_LABELS = {"instance", "job"}
STRING = r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|`[^`]*`'


def selectors(expr):
    """([(metric, [(label, op, value)])], grouping labels) of one PromQL expression: each
    metric it reads with the matchers of its selector, and the labels of its by, without,
    on, ignoring and group_* clauses."""
    matched = []
    for name, body in re.findall(r"([A-Za-z_:][A-Za-z0-9_:]*)\s*\{((?:" + STRING + r"|[^}])*)\}", expr):
        matchers = [(label, op, value[1:-1]) for label, op, value in
                    re.findall(r"([A-Za-z_][A-Za-z0-9_]*)\s*(=~|!~|!=|=)\s*(" + STRING + ")", body)]
        matched.append((name, matchers))
    grouping = set()
    for _, labels in re.findall(r"\b(" + "|".join(GROUPING) + r")\s*\(([^)]*)\)", expr):
        grouping.update(label.strip() for label in labels.split(",") if label.strip())
    # What remains names metrics: no strings, matchers, ranges, grouping lists, numbers
    # or durations.
    bare = re.sub(STRING, " ", expr)
    bare = re.sub(r"\{[^}]*\}|\[[^\]]*\]", " ", bare)
    bare = re.sub(r"\b(" + "|".join(GROUPING) + r")\s*\([^)]*\)", " ", bare)
    bare = re.sub(r"(?<![A-Za-z0-9_:])(?:(?:\d+(?:ms|[smhdwy]))+|\d*\.?\d+(?:[eE][+-]?\d+)?)(?![A-Za-z0-9_:])", " ", bare)
    named = {name for name, _ in matched}
    for name, call in re.findall(r"([A-Za-z_:][A-Za-z0-9_:]*)(\s*\()?", bare):
        if not call and name.lower() not in NOT_METRICS and name not in named:
            matched.append((name, []))
            named.add(name)
    return matched, grouping


def scrape(text):
    """({family: type}, [(sample name, {label: value}, value)]) of the text format."""
    families, series = {}, []
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, family, kind = line.split(" ", 3)
            families[family] = kind
        elif line and not line.startswith("#"):
            match = re.match(r"^([A-Za-z_:][A-Za-z0-9_:]*)(?:\{(.*)\})? (\S+)$", line)
            assert match, f"not a sample line: {line!r}"
            series.append((match.group(1),
                           dict(re.findall(r'([A-Za-z_][A-Za-z0-9_]*)="((?:\\.|[^"\\])*)"', match.group(2) or "")),
                           float(match.group(3))))
    return families, series


def matches(labels, matchers):
    for label, op, value in matchers:
        given = labels.get(label, "")
        if (op == "=" and given != value or op == "!=" and given == value
                or op == "=~" and not re.fullmatch(value, given) or op == "!~" and re.fullmatch(value, given)):
            return False
    return True


def series_of(name, families, series):
    """The samples a selector of `name` reads: a histogram's family name reads nothing by
    itself, its _bucket, _sum and _count series are what exists."""
    found = [labels for sample, labels, _ in series if sample == name]
    if not found and families.get(name) == "histogram":
        found = [labels for sample, labels, _ in series if sample == f"{name}_bucket"]
    return found


def test_every_metric_the_alerts_read_is_in_a_real_scrape(instances, readers):
    rules = [rule for group in yaml.safe_load(RULES.read_text())["groups"] for rule in group["rules"]]
    assert rules and all("alert" in rule and rule.get("expr") for rule in rules), rules

    # In a fleet, so that the series of the fleet's stream are there as well as all others.
    stream = run_name("alert_metrics_stream")
    service = instances.start("alert_metrics", settings={"TIDEWIRE_ADMIN_LISTEN": f"127.0.0.1:{free_port()}",
                                                         "TIDEWIRE_EVENT_STREAM": stream})
    admin = service.env["TIDEWIRE_ADMIN_LISTEN"]
    wait_until(lambda: http_get(f"http://{admin}/ready")[0] == 200, 20, "readiness")
    # Whatever series would only show once counted are there: an event stored and written
    # to a client (its delivery-to-write observation) and a delivery that cannot be parsed.
    reader = SseReader(f"http://127.0.0.1:{service.port}/events")
    readers.append(reader)
    wait_until(lambda: reader.comments > 0, 10, "the first heartbeat")
    publish(service.amqp_url, service.name, [intent_event(1), b"not json"])
    wait_until(lambda: reader.events(), 20, "the event at the client")

    def parse_failures():
        return sum(value for name, labels, value in scrape(http_get(f"http://{admin}/metrics")[1])[1]
                   if name == "tidewire_consumer_deliveries_total" and labels.get("outcome") == "parse_failure")

    wait_until(lambda: parse_failures() >= 1, 20, "the unreadable delivery counted")
    status, text = http_get(f"http://{admin}/metrics")
    assert status == 200
    families, series = scrape(text)

    missing = []
    for rule in rules:
        read, grouping = selectors(rule["expr"])
        assert read, f"{rule['alert']}: no metric found in {rule['expr']!r}"
        carried = set()
        for name, matchers in read:
            found = series_of(name, families, series)
            if not found:
                missing.append(f"{rule['alert']}: no series {name}")
            elif not [labels for labels in found if matches(labels, matchers)]:
                missing.append(f"{rule['alert']}: no series {name} matching {matchers}; "
                               f"there are {found[:10]}")
            for labels in found:
                carried.update(labels)
        for label in grouping - SCRAPE_LABELS - carried:
            missing.append(f"{rule['alert']}: grouped by {label}, which no series it reads carries")
    instances.stop(service)
    delete_queue(service.amqp_url, stream)
    assert not missing, "\n".join(missing)
