// A stand-in for the Zucchini patcher in tests:
//   fake_zucchini -apply OLD PATCH NEW
// The patch is a list of commands, one per line, run in order:
//   append TEXT   write NEW as the bytes of OLD followed by TEXT
//   wrong         write NEW with bytes that no test expects
//   stdout TEXT   print TEXT and a line break on standard output
//   sleep N       sleep N seconds
//   exit N        end at once with status N
//   kill          end by SIGKILL
// After the last command it exits with status 0. Before anything else, each
// run appends its argument vector, tab-separated, as one line to the file
// named by FAKE_ZUCCHINI_LOG when that is set.
// Other statuses: 64 wrong usage, 65 unreadable OLD or PATCH, 66 unknown
// command, 67 NEW cannot be written.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

void log_arguments(int argc, char** argv) {
  const char* log = std::getenv("FAKE_ZUCCHINI_LOG");
  if (log == nullptr) return;
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += '\t';
    line += argv[i];
  }
  line += '\n';
  // One write per run, so concurrent runs do not interleave.
  int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, line.data(), line.size()) < 0) std::perror("fake_zucchini: log");
  ::close(fd);
}

std::optional<std::string> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_all(const char* path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  log_arguments(argc, argv);
  if (argc != 5 || std::string_view(argv[1]) != "-apply") {
    std::fprintf(stderr, "usage: fake_zucchini -apply OLD PATCH NEW\n");
    return 64;
  }
  const char* old_path = argv[2];
  const char* patch_path = argv[3];
  const char* new_path = argv[4];

  auto patch = read_all(patch_path);
  if (!patch) {
    std::fprintf(stderr, "fake_zucchini: cannot read patch %s\n", patch_path);
    return 65;
  }

  std::istringstream commands(*patch);
  std::string line;
  while (std::getline(commands, line)) {
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "append") {
      auto old = read_all(old_path);
      if (!old) {
        std::fprintf(stderr, "fake_zucchini: cannot read old file %s\n", old_path);
        return 65;
      }
      if (!write_all(new_path, *old + argument)) return 67;
    } else if (command == "wrong") {
      if (!write_all(new_path, "not what the manifest says")) return 67;
    } else if (command == "stdout") {
      std::printf("%s\n", argument.c_str());
      std::fflush(stdout);
    } else if (command == "sleep") {
      ::sleep(static_cast<unsigned>(std::atoi(argument.c_str())));
    } else if (command == "exit") {
      return std::atoi(argument.c_str());
    } else if (command == "kill") {
      ::raise(SIGKILL);
    } else if (!command.empty()) {
      std::fprintf(stderr, "fake_zucchini: unknown command %s\n", command.c_str());
      return 66;
    }
  }
  return 0;
}
