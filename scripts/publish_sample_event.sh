#!/usr/bin/env bash
# Publishes sample checkpoint events to the local run's broker (started by scripts/run.sh;
# with --fleet, to the local fleet's, started by scripts/fleet.sh):
# a request step for request account "DemoRequestAccount" and a deposit for user
# "DemoUser". Follow them with:
#   curl -N http://127.0.0.1:8080/events
#   curl -N http://127.0.0.1:8080/request/DemoRequestAccount
#   curl -N http://127.0.0.1:8080/users/DemoUser
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "${1:-}" = --fleet ]; then
  # The fleet's instances read the exchange through their stream: no queue of their own.
  env_file=$root/.run/fleet/services/services.env
  [ -f "$env_file" ] || { echo "start the local fleet first: bash scripts/fleet.sh" >&2; exit 1; }
  exchange=checkpoint-events
  queue=-
else
  env_file=$root/.run/services/services.env
  [ -f "$env_file" ] || { echo "start the local run first: bash scripts/run.sh" >&2; exit 1; }
  exchange=$(sed -n 's/^CHECKPOINT_EVENTS_EXCHANGE=//p' "$root/.env" | tail -n 1)
  queue=$(sed -n 's/^SSE_NOTIFICATIONS_QUEUE=//p' "$root/.env" | tail -n 1)
fi
url=$(sed -n 's/^TIDEWIRE_TEST_AMQP_URL=//p' "$env_file")
now=$(date +%s%3N)
/usr/bin/python3 "$root/tests/support/amqp_publish.py" "$url" "$exchange" "$queue" publish <<JSON
[
  "{\"event_payload_publishing_source\":\"IntentEngine\",\"span_id\":\"demo-span-$now\",\"parent_span_id\":null,\"started_at_ms\":$now,\"ended_at_ms\":$now,\"name\":\"Swap Requested\",\"error\":null,\"is_trace_terminating\":false,\"attributes\":{\"request_account_address\":\"DemoRequestAccount\",\"intent\":\"Swap\",\"done_by\":\"orbit-api-service\",\"employee_id\":1,\"zephyx_tx_hash\":null,\"external_chain_tx_hash\":null,\"external_chain_id\":8453}}",
  "{\"event_payload_publishing_source\":\"DepositIndexer\",\"span_id\":\"demo-deposit-$now\",\"started_at_ms\":$now,\"ended_at_ms\":$now,\"name\":\"Deposit sighted\",\"is_trace_terminating\":false,\"attributes\":{\"external_chain_tx_hash\":\"0xdemo$now\",\"external_chain_id\":8453,\"done_by\":\"deposit-tracker-service\",\"employee_id\":2,\"zephyx_user_pubkey\":\"DemoUser\",\"zephyx_mint\":\"DemoMint\",\"external_chain_deposit_address\":\"0xdeposit\",\"external_mint_address\":\"0xtoken\",\"amount\":\"1000\"}}"
]
JSON
echo "Published two sample events to exchange '$exchange'."
