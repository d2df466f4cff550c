// Follows one user's deposits from a Tidewire service and prints each as a line of JSON.
//   node follow-deposits.mjs <service URL> <zephyx account address>
// The EventSource reconnects by itself when the connection drops; when it gives up (the
// service answered something other than a stream, e.g. while it was away behind a proxy),
// a new one is opened after a pause, so that the script follows the user until stopped.
import { EventSource } from "eventsource";

const [service, user] = process.argv.slice(2);
if (!service || !user) {
  console.error("usage: node follow-deposits.mjs <service URL> <zephyx account address>");
  process.exit(2);
}
const url = `${service.replace(/\/$/, "")}/users/${encodeURIComponent(user)}`;
const retryAfterClosedMs = 3000;

function follow() {
  const source = new EventSource(url);
  source.onopen = () => console.error(`connected to ${url}`);
  source.onmessage = (message) => {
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
