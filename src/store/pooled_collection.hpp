#pragma once
/// A client borrowed from the driver's pool for one operation, with one collection taken
/// from it; both are given back when the handle goes. For threads that may block.

#include <string>

#include <mongoc/mongoc.h>

namespace tidewire {

class PooledCollection {
 public:
  PooledCollection(mongoc_client_pool_t* pool, const std::string& database, const std::string& collection)
      : pool_(pool),
        client_(mongoc_client_pool_pop(pool)),
        collection_(mongoc_client_get_collection(client_, database.c_str(), collection.c_str())) {}
  ~PooledCollection() {
    mongoc_collection_destroy(collection_);
    mongoc_client_pool_push(pool_, client_);
  }
  PooledCollection(const PooledCollection&) = delete;
  PooledCollection& operator=(const PooledCollection&) = delete;

  mongoc_client_t* client() const { return client_; }
  mongoc_collection_t* collection() const { return collection_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
  mongoc_collection_t* collection_;
};

}  // namespace tidewire
