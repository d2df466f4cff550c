"""Checkpoint event bodies as the platform's publishers send them, for the Python checks."""
import json


def intent_event(n):
    """An intent-engine event with span id scale-{n}, for one of three request accounts."""
    return json.dumps({
        "span_id": f"scale-{n}", "parent_span_id": None, "started_at_ms": n, "ended_at_ms": n, "error": None,
        "is_trace_terminating": False, "event_payload_publishing_source": "IntentEngine", "name": "Swap Requested",
        "attributes": {"request_account_address": f"Req{n % 3}", "intent": "Swap", "done_by": "orbit-api-service",
                       "employee_id": 1, "zephyx_tx_hash": None, "external_chain_tx_hash": None,
                       "external_chain_id": 8453}})


def deposit_event(user, tx_hash, amount="5"):
    """A deposit-indexer event: a deposit of `amount` by `user`, sighted in `tx_hash`."""
    return json.dumps({
        "event_payload_publishing_source": "DepositIndexer", "span_id": "dep", "started_at_ms": 1, "ended_at_ms": 2,
        "name": "Deposit sighted", "is_trace_terminating": False,
        "attributes": {"external_chain_tx_hash": tx_hash, "external_chain_id": 1, "done_by": "deposit-tracker-service",
                       "employee_id": 2, "zephyx_user_pubkey": user, "zephyx_mint": "Mint",
                       "external_chain_deposit_address": "0xd", "external_mint_address": "0xm", "amount": amount}})
