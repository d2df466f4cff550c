#include "store/blocking_executor.hpp"

namespace tidewire {

BlockingExecutor::BlockingExecutor(std::size_t threads) : pool_(threads) {}

BlockingExecutor::~BlockingExecutor() { pool_.join(); }

}  // namespace tidewire
