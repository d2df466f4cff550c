#pragma once
// Access to the services started for the test run, and helpers for awaiting coroutines.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <mongoc/mongoc.h>

namespace tidewire::testing {

/// A variable of the services file that the test run's fixture wrote
/// (TIDEWIRE_TEST_SERVICES_ENV); the real environment wins.
std::string service_setting(std::string_view name);

/// A variable of a services file written by scripts/services.sh.
std::string setting_from_file(const std::string& file, std::string_view name);

/// Base MongoDB URL of the test FerretDB, ending in "/".
std::string test_mongodb_url();

/// A name no other test uses: prefix, process id and a counter.
std::string unique_name(std::string_view prefix);

/// A queue or stream of the test RabbitMQ, named for this test alone, that is deleted when
/// this goes (whoever declared it).
class ScratchQueue {
 public:
  explicit ScratchQueue(std::string_view prefix) : name_(unique_name(prefix)) {}
  ~ScratchQueue();
  ScratchQueue(const ScratchQueue&) = delete;
  ScratchQueue& operator=(const ScratchQueue&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

/// Runs an awaitable to its end on a private io_context and returns its value.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> awaitable) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(awaitable)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

/// Direct driver access to one database, for arranging and checking stored data; drops
/// the database when it goes.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(std::string name);
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  mongoc_collection_t* collection(const std::string& name);
  /// Inserts a document given as extended JSON.
  void insert_raw(const std::string& collection, std::string_view extended_json);
  std::int64_t count(const std::string& collection);
  /// The count once it is `expected`, or the last one read when `within` has passed: for
  /// documents that a process stores after a sign it gives.
  std::int64_t count_once(const std::string& collection, std::int64_t expected,
                          std::chrono::milliseconds within);

 private:
  std::string name_;
  mongoc_client_t* client_;
  mongoc_collection_t* last_collection_ = nullptr;
};

}  // namespace tidewire::testing
