// Follows SSE streams with the Node `eventsource` package as an application would, and
// writes each thing it hears as a line of JSON on stdout: {"stream", "kind", "id", "data"}
// with kind "item", "position", "reset", "open" or "error". The package reconnects by
// itself with the last id it got.
//   node node_resume_client.mjs <base URL> <name>=<path> ...
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

// The package the example installs (examples/node/package-lock.json).
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../examples/node/package.json"));
const { EventSource } = require("eventsource");

const [base, ...streams] = process.argv.slice(2);
const say = (stream, kind, id, data) => process.stdout.write(JSON.stringify({ stream, kind, id, data }) + "\n");

for (const entry of streams) {
  const [name, route] = entry.split("=");
  const source = new EventSource(`${base}${route}?last-event-id=`);
  source.onopen = () => say(name, "open", null, null);
  source.onerror = () => say(name, "error", null, null);
  source.onmessage = (message) => say(name, "item", message.lastEventId, message.data);
  source.addEventListener("position", (message) => say(name, "position", message.lastEventId, null));
  source.addEventListener("reset", (message) => say(name, "reset", message.lastEventId, message.data));
}
