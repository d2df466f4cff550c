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
