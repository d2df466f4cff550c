#include "support/test_services.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "common/amqp/amqp_connection.hpp"

namespace tidewire::testing {

std::string service_setting(std::string_view name) {
  std::string key(name);
  if (const char* value = std::getenv(key.c_str()); value != nullptr && *value != '\0') {
    return value;
  }
  const char* file = std::getenv("TIDEWIRE_TEST_SERVICES_ENV");
  if (file == nullptr) {
    throw std::runtime_error("TIDEWIRE_TEST_SERVICES_ENV is not set; run the tests through ctest");
  }
  return setting_from_file(file, name);
}

std::string setting_from_file(const std::string& file, std::string_view name) {
  const std::string key(name);
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  throw std::runtime_error(key + " is not in " + file);
}

std::string test_mongodb_url() { return service_setting("TIDEWIRE_TEST_MONGODB_URL"); }

std::string unique_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

ScratchQueue::~ScratchQueue() {
  auto connection = amqp::AmqpConnection::open(service_setting("TIDEWIRE_TEST_AMQP_URL"));
  if (!connection) return;
  if (auto channel = (*connection)->open_channel()) (void)(*connection)->delete_queue(*channel, name_);
}

ScratchDatabase::ScratchDatabase(std::string name) : name_(std::move(name)) {
  mongoc_init();
  client_ = mongoc_client_new(test_mongodb_url().c_str());
  if (client_ == nullptr) throw std::runtime_error("cannot create a test MongoDB client");
}

ScratchDatabase::~ScratchDatabase() {
  if (last_collection_ != nullptr) mongoc_collection_destroy(last_collection_);
  mongoc_database_t* database = mongoc_client_get_database(client_, name_.c_str());
  mongoc_database_drop(database, nullptr);
  mongoc_database_destroy(database);
  mongoc_client_destroy(client_);
}

mongoc_collection_t* ScratchDatabase::collection(const std::string& name) {
  if (last_collection_ != nullptr) mongoc_collection_destroy(last_collection_);
  last_collection_ = mongoc_client_get_collection(client_, name_.c_str(), name.c_str());
  return last_collection_;
}

void ScratchDatabase::insert_raw(const std::string& collection_name,
                                 std::string_view extended_json) {
  bson_error_t error;
  bson_t* document = bson_new_from_json(reinterpret_cast<const uint8_t*>(extended_json.data()),
                                        static_cast<ssize_t>(extended_json.size()), &error);
  if (document == nullptr) throw std::runtime_error(error.message);
  bool ok = mongoc_collection_insert_one(collection(collection_name), document, nullptr, nullptr,
                                         &error);
  bson_destroy(document);
  if (!ok) throw std::runtime_error(error.message);
}

std::int64_t ScratchDatabase::count(const std::string& collection_name) {
  bson_t filter = BSON_INITIALIZER;
  bson_error_t error;
  std::int64_t n = mongoc_collection_count_documents(collection(collection_name), &filter,
                                                     nullptr, nullptr, nullptr, &error);
  if (n < 0) throw std::runtime_error(error.message);
  return n;
}

std::int64_t ScratchDatabase::count_once(const std::string& collection_name, std::int64_t expected,
                                         std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::int64_t n = count(collection_name);
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = count(collection_name);
  }
  return n;
}

}  // namespace tidewire::testing
