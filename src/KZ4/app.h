#pragma once

#include <exception>
#include <string>
#include <vector>

namespace kz4 {

// The start-up sequence: configuration, reel sets, logger, random streams, router, banner, then
// serving HTTP until the process ends. `args` are the arguments after the program name.
void Run(const std::vector<std::string>& args);

// Main's catch function: logs "服务执行异常" with the fault's text, then raises "服务异常 restart",
// which nothing catches, so the process ends abnormally.
[[noreturn]] void MainCatch(std::exception_ptr fault);

}  // namespace kz4
