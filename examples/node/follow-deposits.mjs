// Follows one user's deposits from a Tidewire service and prints each as a line of JSON.
//   node follow-deposits.mjs <service URL> <zephyx account address>
// The EventSource reconnects by itself when the connection drops, with the id of the last
// message it got: a service with resume on sends what was missed meanwhile, exactly once.
// When it gives up (the service answered something other than a stream), a new one is
// opened after a pause from the same id, so that the script follows the user until stopped.
// On a `reset` the missed messages cannot be sent: a real client reloads its state then.
import { EventSource } from "eventsource";

const [service, user] = process.argv.slice(2);
if (!service || !user) {
  console.error("usage: node follow-deposits.mjs <service URL> <zephyx account address>");
  process.exit(2);
}
const url = `${service.replace(/\/$/, "")}/users/${encodeURIComponent(user)}`;
const retryAfterClosedMs = 3000;
// Empty at first: asks for ids from now on (ignored by a service without resume).
let lastEventId = "";

function follow() {
  const source = new EventSource(`${url}?last-event-id=${encodeURIComponent(lastEventId)}`);
  source.onopen = () => console.error(`connected to ${url}`);
  source.addEventListener("position", (message) => {
    lastEventId = message.lastEventId;
  });
  source.addEventListener("reset", (message) => {
    lastEventId = message.lastEventId;
    console.error(`reset (${JSON.parse(message.data).reason}): deposits were missed; reload them`);
  });
  source.onmessage = (message) => {
    if (message.lastEventId) lastEventId = message.lastEventId;
    let deposit;
    try {
      deposit = JSON.parse(message.data);
    } catch {
      console.error(`notice: ${message.data}`);
      return;
    }
    console.log(JSON.stringify(deposit));
  };
  source.onerror = (error) => {
    if (source.readyState === EventSource.CLOSED) {
      console.error(`closed (${error.message ?? "no reason given"}); opening again in ${retryAfterClosedMs} ms`);
      setTimeout(follow, retryAfterClosedMs);
    } else {
      console.error("connection lost; reconnecting");
    }
  };
}

follow();
process.on("SIGINT", () => process.exit(0));
process.on("SIGTERM", () => process.exit(0));
