#include "drop_target.h"

#include <filesystem>
#include <string>
#include <vector>

#include "batch_program.h"
#include "console.h"
#include "key_table.h"
#include "signals.h"

int run_drop_target(int argc, const NativeChar* const* argv,
                    std::int32_t mode) {
  // Before anything is written: a closed pipe must not end the run.
  prepare_signals_for_run();
  // Asked first: the answer must not depend on what the batch does.
  const bool wait = console_of_its_own();
  int status = 1;
  if (argc < 2) {
    write_output(
        "Drop files or folders onto this program to decode them "
        "with mode " +
        std::to_string(mode) + ".\n");
  } else {
    // The batch of dorv_dec_batch, with the mode built in: every name is
    // one dropped, none an option.
    BatchRequest request;
    // Built whole, not assigned into: g++ 12 warns falsely
    // (-Wnull-dereference) on assign() for 32-bit x86 at -O3.
    request.names = std::vector<std::filesystem::path>(argv + 1, argv + argc);
    request.key = key_for_mode(mode);
    status = run_batch_request(request);
  }
  if (wait) {
    // The batch is over: Ctrl-C or a closing window at the prompt must not
    // turn its status into that of an interrupted run, from the moment the
    // prompt can be read.
    hold_termination_signals();
    write_output("Press a key to close this window.\n");
    wait_for_key();
  }
  return status;
}
