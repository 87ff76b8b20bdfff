// `vantrel --headless`: the proxy core without a window. It assembles the core,
// starts the proxy when the stored settings say so, runs until SIGINT or
// SIGTERM and cleans up once before the process ends.
#pragma once

#include "platform/app_config.hpp"

namespace vantrel::app {

// The whole headless run; the process's exit code.
int run_headless(const platform::AppConfig& config);

}  // namespace vantrel::app
