// What the tests share on every platform; each platform's half, which starts
// and finishes runs and knows its own users and paths, is in
// test_support_posix.cc or test_support_win32.cc.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "test_support.h"

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only files and directories behind.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                      ignored);
  }
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // One buffer of the file's size: a growing one would need twice the size
  // at a time, which a 32-bit process may not have for a large file, and a
  // stream that fails to grow stops short without a word.
  std::string content(static_cast<std::size_t>(fs::file_size(path)), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (static_cast<std::size_t>(in.gcount()) != content.size() ||
      in.peek() != std::ifstream::traits_type::eof())
    throw std::runtime_error("short or changing read of " + path.string());
  return content;
}

std::string every_byte_value(std::size_t length, unsigned first) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>((first + i) & 0xFFU);
  return bytes;
}

std::string xored(const std::string& bytes, std::uint8_t key) {
  std::string out = bytes;
  for (char& c : out)
    c = static_cast<char>(static_cast<unsigned char>(c) ^ key);
  return out;
}

std::vector<std::string> emulator_command() {
#ifdef DORV_DEC_EMULATOR
  return {DORV_DEC_EMULATOR};
#else
  return {};
#endif
}

void expect_run(const RunResult& result, const std::string& message,
                int status) {
  EXPECT_FALSE(result.timed_out) << "the tool did not finish";
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, text_mode(kBannerLine + message));
  EXPECT_EQ(result.exit_code, reported_exit(status));
}

RunResult run_tool(const std::vector<fs::path>& args,
                   const RunOptions& options) {
  return finish_tool(start_tool(args, options));
}
