// Runs a harness without libFuzzer: every file of the given corpus folders,
// then a fixed batch of mutations of them, so the regular suite proves the
// harness builds and its properties hold on the seeds. A failing input is
// written to replay-crash-<target> in the working folder and printed in hex.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// Defined by the harness linked with this file. Its return value is ignored; a failure shows
// itself through one of the signals main registers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// These are globals because a signal handler receives nothing but the signal number. crashFile is
// set once in main, the other two before each input.
std::string current;  // the input under test, for the crash report
std::string label;
std::string crashFile;

// Reports the input in hex, saves its raw bytes, then lets the process die of the same signal.
void onCrash(int sig) {
  // Only async-signal-safe calls here.
  static const char k[] = "0123456789abcdef";
  const char head[] = "\nreplay: failing input (";
  (void)!write(2, head, sizeof head - 1);
  (void)!write(2, label.data(), label.size());
  (void)!write(2, "), hex:\n", 8);
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up: 0xAF prints as "af".
  for (unsigned char c : current) {
    char two[2] = {k[c >> 4], k[c & 15]};
    (void)!write(2, two, 2);
  }
  (void)!write(2, "\n", 1);
  // The hex is already out by now, so a folder that cannot be written to loses only the file.
  const int fd = open(crashFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!write(fd, current.data(), current.size());
    close(fd);
  }
  // With the default action restored, raising the signal again ends the process with it, so the
  // caller sees the real cause; otherwise this handler would be entered again.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The globals are filled before the call, and the harness reads from current itself, so the
// handler reports the very bytes under test.
void run(const std::string& input, const std::string& what) {
  current = input;
  label = what;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(current.data()), current.size());
}

// splitmix64: the same sequence on every machine.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1, and 0 for n = 0 instead of dividing by zero. A caller that indexes with the
  // result must rule out an empty container itself.
  size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

// Bytes that matter to the decoders under test.
using namespace std::string_view_literals;
// The sv suffix keeps each literal's length, so "\x00" is a token of one byte and not an empty
// string.
constexpr std::string_view kTokens[] = {"\""sv,
                                        "\\"sv,
                                        "\\u"sv,
                                        "\\ud800"sv,
                                        "\\udc00"sv,
                                        "{"sv,
                                        "}"sv,
                                        "["sv,
                                        "]"sv,
                                        ","sv,
                                        ":"sv,
                                        "null"sv,
                                        "true"sv,
                                        "-"sv,
                                        "1e999"sv,
                                        "0"sv,
                                        "9223372036854775808"sv,
                                        "-9223372036854775809"sv,
                                        "18446744073709551616"sv,
                                        "%"sv,
                                        "%2"sv,
                                        "%zz"sv,
                                        "+"sv,
                                        "&"sv,
                                        "="sv,
                                        ";"sv,
                                        "?"sv,
                                        "/"sv,
                                        "http://"sv,
                                        "https://"sv,
                                        ":65536"sv,
                                        "bytes="sv,
                                        "-0"sv,
                                        " "sv,
                                        "\t"sv,
                                        "\r\n"sv,
                                        "GMT"sv,
                                        "\xff"sv,
                                        "\xc0\x80"sv,
                                        "\xed\xa0\x80"sv,
                                        "\xf4\x90\x80\x80"sv,
                                        "\xe2\x80\xa8"sv,
                                        "<"sv,
                                        "\x00"sv,
                                        "id"sv,
                                        "method"sv,
                                        "params"sv,
                                        "ID"sv};

// Applies one to four random edits to a copy of a seed. seeds must not be empty, which main
// ensures.
std::string mutate(const std::vector<std::string>& seeds, Rng& rng) {
  std::string s = seeds[rng.below(seeds.size())];
  const size_t steps = 1 + rng.below(4);
  for (size_t i = 0; i < steps; ++i) {
    // The + 1 lets the position be the end of the string, where an insert appends and a cut
    // changes nothing.
    const size_t at = rng.below(s.size() + 1);
    switch (rng.below(7)) {
      case 0:  // flip a bit
        // An earlier step may have emptied the string, hence the test here and in the other cases
        // that index into it.
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 1:  // set a byte
        if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.next());
        break;
      case 2:  // insert a token
        s.insert(at, kTokens[rng.below(std::size(kTokens))]);
        break;
      case 3:  // erase a run
        // erase stops at the end of the string, so the run may be shorter than the length drawn.
        if (!s.empty()) s.erase(rng.below(s.size()), 1 + rng.below(8));
        break;
      case 4:  // repeat a run
        if (!s.empty()) {
          const size_t from = rng.below(s.size());
          const std::string run = s.substr(from, 1 + rng.below(16));
          s.insert(at, run);
        }
        break;
      case 5:  // cut
        // A position of 0 leaves an empty input, which is worth testing too.
        s.resize(at);
        break;
      case 6: {  // splice another seed in
        const std::string& o = seeds[rng.below(seeds.size())];
        // The start may be the end of the other seed and the length may be 0, so this step can
        // insert nothing.
        const size_t from = rng.below(o.size() + 1);
        s.insert(at, o.substr(from, rng.below(o.size() - from + 1)));
        break;
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  size_t mutations = 20000;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // 11 is the length of "-mutations=", so "-mutations=500" is parsed from the 5. With 0 only the
    // corpus files run.
    if (a.rfind("-mutations=", 0) == 0) mutations = std::strtoull(a.c_str() + 11, nullptr, 10);
    else if (fs::is_directory(a))
      for (const auto& e : fs::directory_iterator(a)) {
        // Subfolders are not entered.
        if (e.is_regular_file()) inputs.push_back(e.path());
      }
    else inputs.emplace_back(a);
  }
  // Folder iteration has no fixed order. Sorting gives each seed a stable index, without which the
  // fixed random sequence would pick different seeds from run to run.
  std::sort(inputs.begin(), inputs.end());
  crashFile = "replay-crash-" + fs::path(argv[0]).filename().string();
  // The handlers are installed after crashFile is built and before the first input runs, since
  // onCrash reads it.
  std::signal(SIGABRT, onCrash);
  std::signal(SIGSEGV, onCrash);
  std::signal(SIGFPE, onCrash);
  std::signal(SIGBUS, onCrash);

  std::vector<std::string> seeds;
  for (const auto& p : inputs) {
    std::ifstream f(p, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
      return 2;
    }
    seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // Each seed runs as soon as it is read, so a failing one is reported under its path before any
    // mutation starts.
    run(seeds.back(), p.string());
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "replay: no corpus files given\n");
    return 2;
  }
  // A fixed start makes "mutation 17" the same input on every run over the same seeds. Mutations
  // share one sequence, so reaching number 17 means generating all those before it.
  Rng rng{0x5EED};
  for (size_t i = 0; i < mutations; ++i) run(mutate(seeds, rng), "mutation " + std::to_string(i));
  std::printf("replayed %zu corpus files and %zu mutations\n", seeds.size(), mutations);
  return 0;
}
