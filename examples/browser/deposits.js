"use strict";
// Follows /users/{user} of a Tidewire service and shows each deposit message as a row.
const params = new URLSearchParams(location.search);
const service = (params.get("service") || location.origin).replace(/\/$/, "");
const user = params.get("user") || "";
document.getElementById("user").textContent = user;

const state = document.getElementById("state");
function show(text) {
  state.textContent = text;
  state.className = text;
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;  // text, never markup: a message is data
  if (className) td.className = className;
}

// Each deposit as it arrives, and how often the stream opened; kept on window for
// whoever embeds the page.
window.deposits = [];
window.connections = 0;
const source = new EventSource(service + "/users/" + encodeURIComponent(user));
source.onopen = () => {
  window.connections += 1;
  show("open");
};
// While the connection is down the browser retries by itself; CLOSED means it gave up
// (an answer other than a stream, such as a refused origin).
source.onerror = () => show(source.readyState === EventSource.CLOSED ? "closed" : "reconnecting");
source.onmessage = (message) => {
  let deposit;
  try {
    deposit = JSON.parse(message.data);
  } catch (e) {
    return;  // a notice such as "Connection lagged, please reconnect"
  }
  window.deposits.push(deposit);
  const row = document.getElementById("deposits").insertRow(0);
  cell(row, deposit.name);
  cell(row, deposit.amount, "amount");
  cell(row, String(deposit.external_chain_id));
  cell(row, deposit.external_chain_deposit_tx_hash);
};
