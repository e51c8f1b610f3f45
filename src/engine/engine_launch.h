// Starting the local inference server and waiting until it is ready.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "downloads.h"
#include "engine_state.h"

namespace sorvio::engine {

// CPU threads available to this process, or nullopt when unknown.
std::optional<unsigned> available_cpu_threads();
// The fallback (4) and the clamp to 2…12.
unsigned clamp_thread_count(std::optional<unsigned> available);
// A port the system hands out for 127.0.0.1:0, released again at once.
std::optional<uint16_t> pick_free_port();
// Who listens where a connection to 127.0.0.1:port lands (127.0.0.1, the
// unspecified addresses, ::ffff:127.0.0.1): `pid` or a process it started,
// someone else, or no one.
enum class PortHolder { Ours, Other, Nobody };
PortHolder port_holder(uint16_t port, pid_t pid);
// The 17 arguments after the program name.
std::vector<std::string> server_arguments(const std::string& main_model, const std::string& projector, uint16_t port,
                                          unsigned threads);

// Success: the server is recorded in st. Failure: one of the launch texts.
JobError start_engine(const EngineEnv& env, EngineState& st);
JobError start_engine(shell::AppHandle& app, EngineState& st);

}  // namespace sorvio::engine
