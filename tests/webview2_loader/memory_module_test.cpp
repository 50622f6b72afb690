// The in-memory DLL loader against the fixture DLL, mapped from its bytes
// (the image this test program carries): every kind of export, imports by
// ordinal and delay-loaded, relocation, TLS, C++ exceptions and SEH inside
// the image, DllMain; and damaged images refused before any of their code runs.
#include "webview2/loader/memory_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "webview2/loader/loader.h"
#include "webview2/loader/pe_image.h"
#include "webview2_loader/util.h"

namespace zp::pe {
namespace {

using loadertest::envNumber;

std::vector<uint8_t> fixtureBytes() {
  const auto img = webviewloader::LoaderImage();
  return {img.begin(), img.end()};
}

template <class F>
F fn(const MemoryModule& m, const char* name) {
  auto p = m.proc(name);
  EXPECT_TRUE(p.ok()) << name << ": " << p.error().message();
  return p.ok() ? reinterpret_cast<F>(p.value()) : nullptr;
}

std::unique_ptr<MemoryModule> load(std::span<const uint8_t> bytes) {
  auto m = MemoryModule::load(bytes);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? std::move(m).value() : nullptr;
}

// Everything the fixture does, through the module's own exports.
void exercise(const MemoryModule& m) {
  EXPECT_EQ(fn<int (*)(int, int)>(m, "fixture_add")(2, 40), 42);
  auto byOrdinal = m.proc(uint16_t{42});
  ASSERT_TRUE(byOrdinal.ok()) << byOrdinal.error().message();
  EXPECT_EQ(reinterpret_cast<int (*)()>(byOrdinal.value())(), 42);
  // Forwarded to KERNEL32.GetCurrentProcessId.
  EXPECT_EQ(fn<DWORD (*)()>(m, "fixture_forward")(), GetCurrentProcessId());
  EXPECT_EQ(fn<int (*)()>(m, "fixture_by_ordinal_import")(), 0x1234);
  EXPECT_EQ(fn<int (*)(int)>(m, "fixture_delayed")(5), 0x5605);
  EXPECT_EQ(fn<int (*)(int, int)>(m, "fixture_through_table")(0, 5), 10);
  EXPECT_EQ(fn<int (*)(int, int)>(m, "fixture_through_table")(1, 5), 15);

  EXPECT_EQ(fn<int (*)()>(m, "fixture_attach_count")(), 1);
  EXPECT_EQ(fn<int (*)()>(m, "fixture_tls_ran")(), 1);
  EXPECT_EQ(fn<int (*)()>(m, "fixture_attach_saw_tls")(), 1) << "TLS callbacks run before DllMain";

  // Thrown and caught inside the image, again and again.
  auto throwCatch = fn<int (*)(int)>(m, "fixture_throw_catch");
  for (int v : {0, 7, 123456}) EXPECT_EQ(throwCatch(v), v + 1) << v;
  EXPECT_EQ(throwCatch(-1), -1);

  // An access violation handled by the image's own SEH handler.
  auto probe = fn<int (*)(const int*)>(m, "fixture_seh_probe");
  auto handled = fn<int (*)()>(m, "fixture_seh_handled");
  const int before = handled();
  EXPECT_EQ(probe(reinterpret_cast<const int*>(16)), 0xACCE55);
  EXPECT_EQ(handled(), before + 1);
  const int value = 77;
  EXPECT_EQ(probe(&value), 77);
  EXPECT_EQ(handled(), before + 1);

  // The mapped copy is not in the system's module list.
  HMODULE h = nullptr;
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  static_cast<LPCWSTR>(m.base()), &h));
}

// The image embedded at build time is the DLL file, byte for byte.
TEST(LoaderImage, IsTheFileItWasMadeFrom) {
  const std::wstring path = loadertest::exeDir() + L"\\fixture-image.dll";
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> file(GetFileSize(f, nullptr));
  DWORD got = 0;
  const BOOL read = ReadFile(f, file.data(), static_cast<DWORD>(file.size()), &got, nullptr);
  CloseHandle(f);
  ASSERT_TRUE(read && got == file.size());
  EXPECT_GT(file.size(), 4096u);
  EXPECT_TRUE(fixtureBytes() == file) << "carried " << webviewloader::LoaderImage().size() << " bytes, file "
                                      << file.size();
}

std::vector<uint8_t> fileBytes(const std::wstring& name) {
  HANDLE f = CreateFileW((loadertest::exeDir() + L"\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::vector<uint8_t> bytes(GetFileSize(f, nullptr));
  DWORD got = 0;
  const BOOL read = ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(f);
  if (!read || got != bytes.size()) bytes.clear();
  return bytes;
}

// Images that would need a static TLS block of their own: the fixture as
// built (its C runtime's template) and Microsoft's loader (its guarded
// statics). Refused by name before any of their code runs.
TEST(MemoryModule, RefusesStaticThreadLocalData) {
  const long attaches = envNumber(L"ZP_FIXTURE_ATTACHES");
  for (const wchar_t* name : {L"zp_loader_fixture.dll", L"WebView2Loader-microsoft.dll"}) {
    SCOPED_TRACE(loadertest::narrow(name));
    const auto bytes = fileBytes(name);
    ASSERT_FALSE(bytes.empty());
    auto m = MemoryModule::load(bytes);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message().rfind(kStaticTlsRefused, 0), 0u) << m.error().message();
  }
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_ATTACHES"), attaches) << "no code of a refused image runs";
}

TEST(MemoryModule, MapsTheFixtureAndRunsEverythingInIt) {
  const auto bytes = fixtureBytes();
  const long attaches = envNumber(L"ZP_FIXTURE_ATTACHES");
  const long detaches = envNumber(L"ZP_FIXTURE_DETACHES");
  auto m = load(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_ATTACHES"), attaches + 1);
  exercise(*m);
  m.reset();
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_DETACHES"), detaches + 1);
}

// The stand-in runtime, the image the program carries when no real one is
// given: mapped from its bytes, its loader export answers with the version its
// control export set, in the mapped copy's own state; its TLS callback ran and
// C++ exceptions work inside it.
TEST(MemoryModule, MapsTheStandinRuntime) {
  const std::wstring path = loadertest::exeDir() + L"\\standin-image.dll";
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> bytes(GetFileSize(f, nullptr));
  DWORD got = 0;
  const BOOL read = ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(f);
  ASSERT_TRUE(read && got == bytes.size());
  auto m = load(bytes);
  ASSERT_TRUE(m);
  auto setVersion = fn<void(__cdecl*)(const wchar_t*)>(*m, "StandinControl_SetVersion");
  auto version = fn<HRESULT(STDMETHODCALLTYPE*)(PCWSTR, LPWSTR*)>(*m, "GetAvailableCoreWebView2BrowserVersionString");
  ASSERT_TRUE(setVersion && version);
  setVersion(L"131.0.9.77");
  LPWSTR out = nullptr;
  ASSERT_EQ(version(nullptr, &out), S_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::wstring(out), L"131.0.9.77");
  CoTaskMemFree(out);
  EXPECT_TRUE(m->proc("CreateCoreWebView2EnvironmentWithOptions").ok());
  // Its TLS callback ran, and an exception it throws is caught inside it.
  auto loaded = fn<int(__cdecl*)(int)>(*m, "StandinControl_Loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded(5), 3);
  EXPECT_EQ(loaded(-1), 1);
  // Nothing of the stand-in was loaded by the system on the way.
  EXPECT_EQ(GetModuleHandleW(L"WebView2Loader"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"standin-image"), nullptr);
}

TEST(MemoryModule, RelocatesWhenItsPreferredAddressIsTaken) {
  const auto bytes = fixtureBytes();
  auto h = parseHeaders(bytes);
  ASSERT_TRUE(h.ok());
  void* taken = VirtualAlloc(reinterpret_cast<void*>(h->imageBase), 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_EQ(taken, reinterpret_cast<void*>(h->imageBase));
  auto m = load(bytes);
  ASSERT_TRUE(m);
  EXPECT_NE(m->base(), taken);
  exercise(*m);
  m.reset();
  VirtualFree(taken, 0, MEM_RELEASE);
}

TEST(MemoryModule, TwoCopiesLiveApart) {
  const auto bytes = fixtureBytes();
  auto a = load(bytes);
  auto b = load(bytes);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->base(), b->base());
  exercise(*b);
  a.reset();
  // b keeps its own state and code after a is gone.
  EXPECT_EQ(fn<int (*)()>(*b, "fixture_attach_count")(), 1);
  EXPECT_EQ(fn<int (*)(int)>(*b, "fixture_throw_catch")(3), 4);
}

// Each part of the mapped image carries the page protection of its section:
// code cannot be written, constants neither, and data cannot be run.
TEST(MemoryModule, SectionsGetTheirPageProtections) {
  const auto bytes = fixtureBytes();
  auto h = parseHeaders(bytes);
  ASSERT_TRUE(h.ok());
  auto m = load(bytes);
  ASSERT_TRUE(m);
  const auto protectionAt = [&](uint32_t rva) {
    MEMORY_BASIC_INFORMATION mbi{};
    EXPECT_TRUE(VirtualQuery(static_cast<const char*>(m->base()) + rva, &mbi, sizeof mbi));
    return mbi.Protect;
  };
  EXPECT_EQ(protectionAt(0), static_cast<DWORD>(PAGE_READONLY)) << "headers";
  const struct {
    const char* name;
    DWORD protection;
  } want[] = {{".text", PAGE_EXECUTE_READ}, {".rdata", PAGE_READONLY}, {".data", PAGE_READWRITE}};
  for (const auto& w : want) {
    const auto s =
        std::find_if(h->sections.begin(), h->sections.end(), [&](const Section& s) { return s.name == w.name; });
    ASSERT_NE(s, h->sections.end()) << w.name;
    EXPECT_EQ(protectionAt(s->virtualAddress), w.protection) << w.name;
    EXPECT_EQ(protectionAt(s->virtualAddress + s->virtualSize - 1), w.protection) << w.name << ", last byte";
  }
}

TEST(MemoryModule, NamesMissingExports) {
  auto m = load(fixtureBytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->proc("fixture_nothing").error().message(), "export \"fixture_nothing\" not found");
  EXPECT_FALSE(m->proc(uint16_t{9999}).ok());
  EXPECT_FALSE(m->proc(uint16_t{1}).ok());
}

TEST(MemoryModule, DllMainRefusingToAttach) {
  loadertest::setEnv(L"ZP_FIXTURE_REFUSE_ATTACH", L"1");
  const long detaches = envNumber(L"ZP_FIXTURE_DETACHES");
  auto m = MemoryModule::load(fixtureBytes());
  loadertest::setEnv(L"ZP_FIXTURE_REFUSE_ATTACH", nullptr);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "DllMain refused to attach");
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_DETACHES"), detaches + 1);
}

// Replaces every occurrence of from (same length) in the image bytes.
std::vector<uint8_t> patched(std::string_view from, std::string_view to) {
  auto b = fixtureBytes();
  int n = 0;
  for (auto at = b.begin(); (at = std::search(at, b.end(), from.begin(), from.end())) != b.end(); ++n)
    at = std::copy(to.begin(), to.end(), at);
  EXPECT_GT(n, 0) << from;
  return b;
}

TEST(MemoryModule, MissingImportsAreNamed) {
  struct Case {
    std::string_view from, to;
    const char* error;
  } cases[] = {
      {"zp_loader_helper.dll", "zp_loader_helpex.dll", "loading zp_loader_helpex.dll: "},
      {"CoTaskMemAlloc", "CoTaskMemAllox", "ole32.dll has no export \"CoTaskMemAllox\""},
  };
  const long attaches = envNumber(L"ZP_FIXTURE_ATTACHES");
  for (const Case& c : cases) {
    auto m = MemoryModule::load(patched(c.from, c.to));
    ASSERT_FALSE(m.ok()) << c.to;
    EXPECT_EQ(m.error().message().rfind(c.error, 0), 0u) << m.error().message();
  }
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_ATTACHES"), attaches) << "no code of a refused image runs";
}

uint32_t rd32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, &b[off], 4);
  return v;
}
void wr32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
void wr64(std::vector<uint8_t>& b, size_t off, uint64_t v) { std::memcpy(&b[off], &v, 8); }

// GNU ld leaves the delay-load directory empty, so the image's own helper
// binds helper_delayed at its first call. With dlltool's descriptor made the
// directory (as other linkers write it), the loader binds it at load.
TEST(MemoryModule, BindsTheDelayLoadDirectoryAtLoad) {
  auto bytes = fixtureBytes();
  auto h = parseHeaders(bytes);
  ASSERT_TRUE(h.ok());
  std::vector<uint8_t> image(h->sizeOfImage);
  layout(bytes, *h, image);
  auto d = findExport(image, *h, "fixture_delay_descriptor");
  ASSERT_TRUE(d.ok()) << d.error().message();
  uint32_t desc[8];
  std::memcpy(desc, &image[d->rva], sizeof desc);
  ASSERT_EQ(desc[0], 1u) << "RVA form";
  const uint32_t handleRva = desc[2], iatRva = desc[3];
  const uint32_t dir = rd32(bytes, 0x3C) + 24 + 112 + 13 * 8;
  ASSERT_EQ(rd32(bytes, dir), 0u);
  wr32(bytes, dir, d->rva);
  wr32(bytes, dir + 4, 32);

  const auto slot = [](const MemoryModule& m, uint32_t rva) {
    return *reinterpret_cast<void* const*>(static_cast<const char*>(m.base()) + rva);
  };
  auto lazy = load(fixtureBytes());
  auto eager = load(bytes);
  ASSERT_TRUE(lazy && eager);
  HMODULE helper = GetModuleHandleW(L"zp_loader_helper.dll");
  ASSERT_TRUE(helper);
  EXPECT_EQ(slot(*lazy, handleRva), nullptr);
  EXPECT_EQ(slot(*eager, handleRva), helper);
  EXPECT_EQ(slot(*eager, iatRva), reinterpret_cast<void*>(GetProcAddress(helper, "helper_delayed")));
  EXPECT_EQ(fn<int (*)(int)>(*eager, "fixture_delayed")(5), 0x5605);
  EXPECT_EQ(fn<int (*)(int)>(*lazy, "fixture_delayed")(6), 0x5606);
  EXPECT_EQ(slot(*lazy, handleRva), helper);
}

// Damage to the real fixture, at its own header boundaries and tables.
TEST(MemoryModule, RefusesDamagedImagesWithoutRunningThem) {
  const auto good = fixtureBytes();
  auto hr = parseHeaders(good);
  ASSERT_TRUE(hr.ok());
  const Headers& h = *hr;
  const uint32_t pe = rd32(good, 0x3C);
  const uint32_t opt = pe + 24;
  const uint32_t sections = opt + (good[pe + 20] | good[pe + 21] << 8);
  const auto fileOffset = [&](uint32_t rva) -> size_t {
    for (const Section& s : h.sections)
      if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize) return s.rawOffset + (rva - s.virtualAddress);
    ADD_FAILURE() << "rva " << rva << " has no file bytes";
    return 0;
  };
  const uint32_t relocs = h.dirs[kRelocDir].rva;
  const uint32_t importDesc = h.dirs[kImportDir].rva;

  using Damage = std::function<void(std::vector<uint8_t>&)>;
  const auto cut = [](size_t n) -> Damage { return [n](auto& b) { b.resize(n); }; };
  struct Case {
    std::string what;
    Damage damage;
  };
  std::vector<Case> cases = {
      {"empty", cut(0)},
      {"DOS header only", cut(0x40)},
      {"cut in the PE signature", cut(pe + 2)},
      {"cut in the file header", cut(pe + 20)},
      {"cut in the optional header", cut(opt + 100)},
      {"cut in the section table", cut(sections + 40 * h.sections.size() - 1)},
      {"cut at the end of the headers", cut(h.sizeOfHeaders)},
      {"bad MZ", [](auto& b) { b[0] = 'X'; }},
      {"bad e_lfanew", [](auto& b) { wr32(b, 0x3C, 0x7FFFFFF0); }},
      {"bad PE magic",
       [&](auto& b) {
         b[opt] = 0x0B;
         b[opt + 1] = 0x01;
       }},
      {"section table beyond the file",
       [&](auto& b) {
         b[pe + 20] = 0xF0;
         b[pe + 21] = 0xFF;
       }},
      {"huge SizeOfImage", [&](auto& b) { wr32(b, opt + 56, 0xFFFFF000); }},
      {"section raw data beyond the file", [&](auto& b) { wr32(b, sections + 20, 0x7FFFFF00); }},
      {"relocation block running off", [&](auto& b) { wr32(b, fileOffset(relocs) + 4, 0x7FFFFFF0); }},
      {"relocation of an unknown type", [&](auto& b) { b[fileOffset(relocs) + 9] = 0x70; }},
      {"imported library name outside", [&](auto& b) { wr32(b, fileOffset(importDesc) + 12, 0x7FFFFFF0); }},
      {"import name outside", [&](auto& b) { wr64(b, fileOffset(rd32(good, fileOffset(importDesc))), 0x7FFFFFF0); }},
  };
  for (const Section& s : h.sections)
    if (s.rawSize) cases.push_back({"cut in section " + s.name, cut(s.rawOffset + s.rawSize - 1)});

  const long attaches = envNumber(L"ZP_FIXTURE_ATTACHES");
  for (const Case& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    auto m = MemoryModule::load(bytes);
    ASSERT_FALSE(m.ok()) << c.what << ": accepted";
    EXPECT_FALSE(m.error().message().empty()) << c.what;
  }
  EXPECT_EQ(envNumber(L"ZP_FIXTURE_ATTACHES"), attaches) << "no code of a refused image runs";
}

}  // namespace
}  // namespace zp::pe
