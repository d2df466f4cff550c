// Process entry: .env merge, logging, configuration, then `serve` until the server stops.

#include <csignal>
#include <iostream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/logging.hpp"
#include "service/open_files.hpp"
#include "service/service.hpp"
#include "settings/config.hpp"
#include "settings/dotenv.hpp"

int main(int argc, char** argv) {
  tidewire::merge_dotenv_into_environment();
  tidewire::logging::install_logging_from_environment();

  std::vector<std::string> args(argv + 1, argv + argc);
  tidewire::ConfigOutcome outcome = tidewire::parse_app_config(args, tidewire::process_environment);
  std::cout << outcome.standard_output << std::flush;
  std::cerr << outcome.standard_error << std::flush;
  if (!outcome.config) return outcome.exit_status;
  auto config = std::make_shared<const tidewire::AppConfig>(std::move(*outcome.config));

  tidewire::raise_open_file_limit();
  std::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context runtime;
  std::optional<tidewire::Result<void>> result;
  boost::asio::co_spawn(runtime, tidewire::serve(config),
                        [&](std::exception_ptr failure, tidewire::Result<void> served) {
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                              served = tidewire::Error{e.what()};
                            }
                          }
                          result = std::move(served);
                        });
  runtime.run();
  if (result && !*result) {
    std::cerr << "Error: " << result->error().message << std::endl;
    return 1;
  }
  return 0;
}
