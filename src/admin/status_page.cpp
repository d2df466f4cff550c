#include "admin/status_page.hpp"

#include <string_view>

#include <fmt/format.h>

namespace tidewire::admin {
namespace {

// Static: nothing of a request goes into the page; the events port is a number. Style
// and script are resources of their own, so that the page runs under a policy that
// allows no inline code.
constexpr std::string_view page_head = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tidewire status</title>
<link rel="stylesheet" href="/status.css">
</head>
<body data-events-port=")page";

constexpr std::string_view page_body = R"page(">
<h1>Tidewire</h1>
<p>Broker <span id="broker" class="state">?</span> Store <span id="store" class="state">?</span>
   Ready <span id="ready" class="state">?</span></p>
<table>
  <tr><th></th><th>open</th><th>items/s</th><th>items written</th><th>lag notices</th></tr>
  <tr><td>/events</td><td class="n" id="conn-all_events">-</td><td class="n" id="rate-all_events">-</td>
      <td class="n" id="items-all_events">-</td><td class="n" id="lags-all_events">-</td></tr>
  <tr><td>/request</td><td class="n" id="conn-request">-</td><td class="n" id="rate-request">-</td>
      <td class="n" id="items-request">-</td><td class="n" id="lags-request">-</td></tr>
  <tr><td>/users</td><td class="n" id="conn-deposit">-</td><td class="n" id="rate-deposit">-</td>
      <td class="n" id="items-deposit">-</td><td class="n" id="lags-deposit">-</td></tr>
</table>
<table>
  <tr><td>deliveries consumed</td><td class="n" id="deliveries">-</td><td>per second</td>
      <td class="n" id="deliveries-rate">-</td></tr>
  <tr><td>resident memory</td><td class="n" id="memory">-</td><td>open descriptors</td>
      <td class="n" id="fds">-</td></tr>
  <tr><td>version</td><td id="version">-</td><td>updated</td><td id="updated">-</td></tr>
</table>
<h2>Last events</h2>
<ul id="events"></ul>
<script src="/status.js"></script>
</body>
</html>
)page";

constexpr std::string_view page_style = R"page(  body { font: 14px/1.4 system-ui, sans-serif; margin: 2em; color: #1d2733; }
  h1 { font-size: 1.4em; margin: 0 0 .6em; }
  .state { display: inline-block; padding: .1em .6em; border-radius: .8em; color: #fff; background: #9aa5b1; }
  .state.up { background: #2f9e44; } .state.down { background: #c92a2a; }
  table { border-collapse: collapse; margin: 1em 0; }
  td, th { padding: .25em 1em .25em 0; text-align: left; }
  td.n { text-align: right; font-variant-numeric: tabular-nums; }
  #events li { font-family: ui-monospace, monospace; font-size: 12px; white-space: nowrap; overflow: hidden;
               text-overflow: ellipsis; max-width: 60em; }
)page";

constexpr std::string_view page_script = R"page("use strict";
const eventsPort = document.body.dataset.eventsPort;
const kinds = ["all_events", "request", "deposit"];
let previous = null;

function parseMetrics(text) {
  const samples = [];
  for (const line of text.split("\n")) {
    if (line === "" || line.startsWith("#")) continue;
    const m = line.match(/^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)/);
    if (!m) continue;
    const labels = {};
    for (const pair of (m[3] || "").matchAll(/([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g)) labels[pair[1]] = pair[2];
    samples.push({ name: m[1], labels, value: Number(m[4]) });
  }
  return samples;
}

function sum(samples, name, filter) {
  return samples.filter(s => s.name === name && (!filter || filter(s.labels))).reduce((t, s) => t + s.value, 0);
}

function show(id, value) { document.getElementById(id).textContent = value; }
function state(id, up) {
  const el = document.getElementById(id);
  el.textContent = up ? "up" : "down";
  el.className = "state " + (up ? "up" : "down");
}

async function refresh() {
  try {
    const samples = parseMetrics(await (await fetch("/metrics", { cache: "no-store" })).text());
    const now = performance.now();
    const current = { at: now, items: {}, deliveries: sum(samples, "tidewire_consumer_deliveries_total") };
    for (const kind of kinds) {
      const mine = l => l.stream === kind;
      current.items[kind] = sum(samples, "tidewire_sse_items_written_total", mine);
      show("conn-" + kind, sum(samples, "tidewire_sse_connections", mine));
      show("items-" + kind, current.items[kind]);
      show("lags-" + kind, sum(samples, "tidewire_sse_lag_notices_total", mine));
      if (previous) show("rate-" + kind, ((current.items[kind] - previous.items[kind]) * 1000 / (now - previous.at)).toFixed(1));
    }
    show("deliveries", current.deliveries);
    if (previous) show("deliveries-rate", ((current.deliveries - previous.deliveries) * 1000 / (now - previous.at)).toFixed(1));
    show("memory", (sum(samples, "process_resident_memory_bytes") / 1048576).toFixed(1) + " MiB");
    show("fds", sum(samples, "process_open_fds"));
    const build = samples.find(s => s.name === "tidewire_build_info");
    if (build) show("version", build.labels.version + " (" + build.labels.commit + ")");
    previous = current;
  } catch (e) { /* the next refresh tries again */ }
  try {
    const ready = await (await fetch("/ready", { cache: "no-store" })).json();
    state("broker", ready.broker_connected);
    state("store", !ready.missing.includes("store"));
    state("ready", ready.ready);
  } catch (e) { /* likewise */ }
  show("updated", new Date().toISOString().substring(11, 19));
}

function followEvents() {
  const source = new EventSource(location.protocol + "//" + location.hostname + ":" + eventsPort + "/events");
  source.onmessage = message => {
    const list = document.getElementById("events");
    const item = document.createElement("li");
    let text = message.data;
    try {
      const event = JSON.parse(message.data);
      text = event.eventMessageId + "  " + JSON.stringify(event.payload);
    } catch (e) { /* a notice, not an event */ }
    item.textContent = text;
    list.insertBefore(item, list.firstChild);
    while (list.children.length > 10) list.removeChild(list.lastChild);
  };
}

refresh();
setInterval(refresh, 2000);
followEvents();
)page";

}  // namespace

std::string status_page(std::uint16_t events_port) {
  std::string page(page_head);
  page += std::to_string(events_port);
  page += page_body;
  return page;
}

std::string_view status_page_style() { return page_style; }

std::string_view status_page_script() { return page_script; }

std::string status_page_policy(std::string_view host, std::uint16_t events_port) {
  // The page's own resources only; its /events connection goes to the service's port on
  // the host it was loaded from, which the admin listener has checked.
  return fmt::format("default-src 'self'; connect-src 'self' http://{}:{} https://{}:{}; frame-ancestors 'none'",
                     host, events_port, host, events_port);
}

}  // namespace tidewire::admin
