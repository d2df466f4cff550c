#include "support/event_bodies.hpp"

namespace tidewire::testing {

std::string intent_event(const std::string& request_account, const std::string& span) {
  return R"({"event_payload_publishing_source":"IntentEngine","span_id":")" + span +
         R"(","started_at_ms":1,"ended_at_ms":2,"name":"Swap Requested","is_trace_terminating":false,)"
         R"("attributes":{"request_account_address":")" + request_account +
         R"(","intent":"Swap","done_by":"base-planner-service","employee_id":1,"external_chain_id":8453}})";
}

std::string deposit_event(const std::string& tx_hash, const std::string& user) {
  return R"({"event_payload_publishing_source":"DepositIndexer","span_id":"dep","started_at_ms":1,)"
         R"("ended_at_ms":2,"name":"Deposit sighted","is_trace_terminating":false,"attributes":{)"
         R"("external_chain_tx_hash":")" + tx_hash + R"(","external_chain_id":1,"done_by":"deposit-tracker-service",)"
         R"("employee_id":2,"zephyx_user_pubkey":")" + user + R"(","zephyx_mint":"Mint",)"
         R"("external_chain_deposit_address":"0xd","external_mint_address":"0xm","amount":"5"}})";
}

std::string program_event(const std::string& instruction, const std::string& request_account) {
  return R"({"event_payload_publishing_source":"ZephyxProgramIndexer","span_id":"prog","started_at_ms":1,)"
         R"("ended_at_ms":2,"name":"Deposit","is_trace_terminating":true,"attributes":{)"
         R"("accounts":["Payer",")" + request_account + R"("],"zephyx_tx_id":"ztx","instructions":)" + instruction +
         R"(,"program_id":"Bridge","ix_data":[1]}})";
}

}  // namespace tidewire::testing
