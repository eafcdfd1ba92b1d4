// Fault handling on Windows: access violations and the other hardware faults in this program's
// code are caught first, by a vectored handler, with their context; handlers of the C runtime's
// SIGSEGV, SIGFPE and SIGILL catch what raise() sends and the faults that the runtime turns into
// signals; an unhandled-exception filter catches the rest. Traces are unwound from the faulting
// context with the x64 unwind tables and named from the executable's COFF symbol table, which
// mingw-w64 keeps unless stripped.
#include <windows.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/wide_win.h"
#include "host/fault.h"

namespace norv {

namespace {

struct Symbol {
  uint64_t rva;
  std::string name;
};

bool readAt(HANDLE file, uint64_t offset, void* buf, DWORD size) {
  LARGE_INTEGER pos;
  pos.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(file, pos, nullptr, FILE_BEGIN)) return false;
  DWORD got = 0;
  return ::ReadFile(file, buf, size, &got, nullptr) && got == size;
}

std::wstring moduleFileName(HMODULE module) {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n < buf.size() ? n : 0);
  return buf;
}

// The raw COFF symbol table of the file `path` and its string table.
struct SymbolTable {
  static constexpr size_t kRecord = 18;  // IMAGE_SIZEOF_SYMBOL
  std::vector<unsigned char> records;
  std::vector<char> strings;
};

std::optional<SymbolTable> readSymbolTable(const std::wstring& path, const IMAGE_FILE_HEADER& header) {
  HANDLE file =
      ::CreateFileW(apiPath(narrow(path)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  SymbolTable table;
  table.records.resize(static_cast<size_t>(header.NumberOfSymbols) * SymbolTable::kRecord);
  uint32_t stringsSize = 0;
  const uint64_t stringsAt = header.PointerToSymbolTable + table.records.size();
  bool ok = readAt(file, header.PointerToSymbolTable, table.records.data(), static_cast<DWORD>(table.records.size())) &&
            readAt(file, stringsAt, &stringsSize, sizeof stringsSize) && stringsSize >= 4 && stringsSize < (256u << 20);
  if (ok) {
    table.strings.resize(stringsSize);
    ok = readAt(file, stringsAt, table.strings.data(), stringsSize);
  }
  ::CloseHandle(file);
  if (!ok) return std::nullopt;
  return table;
}

// The name of the symbol record `rec`: inline (8 bytes) or in the string table.
std::string symbolName(const unsigned char* rec, const std::vector<char>& strings) {
  uint32_t zeros;
  std::memcpy(&zeros, rec, 4);
  if (zeros != 0)
    return std::string(reinterpret_cast<const char*>(rec), strnlen(reinterpret_cast<const char*>(rec), 8));
  uint32_t offset;
  std::memcpy(&offset, rec + 4, 4);
  return offset < strings.size() ? std::string(strings.data() + offset) : std::string();  // NUL-terminated
}

// The function symbols of `module`'s COFF symbol table, sorted by address; empty when the file
// has none (stripped) or cannot be read.
std::vector<Symbol> loadSymbols(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return {};
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_FILE_HEADER& header = nt->FileHeader;
  if (header.PointerToSymbolTable == 0 || header.NumberOfSymbols == 0) return {};
  const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
  const std::wstring path = moduleFileName(module);
  if (path.empty()) return {};
  const std::optional<SymbolTable> table = readSymbolTable(path, header);
  if (!table) return {};

  std::vector<Symbol> symbols;
  for (size_t i = 0; i < header.NumberOfSymbols; ++i) {
    const unsigned char* rec = table->records.data() + i * SymbolTable::kRecord;
    uint32_t value;
    int16_t section;
    uint16_t type;
    std::memcpy(&value, rec + 8, 4);
    std::memcpy(&section, rec + 12, 2);
    std::memcpy(&type, rec + 14, 2);
    const unsigned char storageClass = rec[16];
    const bool isFunction = (type & 0x30) == 0x20;  // ISFCN: derived type "function"
    if (isFunction && section >= 1 && section <= header.NumberOfSections &&
        (storageClass == IMAGE_SYM_CLASS_EXTERNAL || storageClass == IMAGE_SYM_CLASS_STATIC)) {
      symbols.push_back(
          {sections[section - 1].VirtualAddress + static_cast<uint64_t>(value), symbolName(rec, table->strings)});
    }
    i += rec[17];  // auxiliary records follow
  }
  std::sort(symbols.begin(), symbols.end(), [](const Symbol& a, const Symbol& b) { return a.rva < b.rva; });
  return symbols;
}

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                  &std::free);
  return (status == 0 && out) ? std::string(out.get()) : name;
}

std::string baseName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

// One line per frame: the address, the function and offset where the executable's symbols name
// it, and the module, as "0x... norv::run()+0x1c (norv-updater.exe)".
std::string describeFrames(const std::vector<uint64_t>& frames) {
  const HMODULE self = ::GetModuleHandleW(nullptr);
  const std::vector<Symbol> symbols = loadSymbols(self);
  std::string out;
  char buf[64];
  for (uint64_t pc : frames) {
    std::snprintf(buf, sizeof buf, "  0x%016llx", static_cast<unsigned long long>(pc));
    out += buf;
    HMODULE module = nullptr;
    if (pc != 0 &&
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(pc), &module)) {
      const uint64_t rva = pc - reinterpret_cast<uint64_t>(module);
      if (module == self && !symbols.empty()) {
        auto it = std::upper_bound(symbols.begin(), symbols.end(), rva,
                                   [](uint64_t r, const Symbol& s) { return r < s.rva; });
        if (it != symbols.begin()) {
          --it;
          std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(rva - it->rva));
          out += ' ';
          out += demangle(it->name);
          out += buf;
        }
      } else if (module != self) {
        std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(rva));
        out += ' ';
        out += baseName(moduleFileName(module));
        out += buf;
      }
      if (module == self) {
        out += " (";
        out += baseName(moduleFileName(module));
        out += ')';
      }
    }
    out += '\n';
  }
  return out;
}

// The return addresses from the faulting instruction outwards, unwound with the x64 unwind
// tables (.pdata), so that the trace starts where the fault happened rather than in this
// handler.
std::vector<uint64_t> unwindFrom(CONTEXT context) {
  std::vector<uint64_t> frames;
  for (int depth = 0; depth < 128; ++depth) {
    const DWORD64 pc = context.Rip;
    if (pc == 0 && depth > 0) break;
    frames.push_back(pc);
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION function = pc == 0 ? nullptr : ::RtlLookupFunctionEntry(pc, &imageBase, nullptr);
    if (function != nullptr) {
      void* handlerData = nullptr;
      DWORD64 establisher = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, pc, function, &context, &handlerData, &establisher, nullptr);
    } else {
      // A leaf function (or a call through a null pointer): the return address is on top.
      if (context.Rsp == 0) break;
      context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
      context.Rsp += 8;
    }
    if (context.Rip == 0) break;
  }
  return frames;
}

FaultCallback& faultCallback() {
  static FaultCallback callback;
  return callback;
}

// The trace of the calling thread without its innermost `skip` frames (the caller's own frame
// counts as one). Called directly by the function whose frame it skips, never as a tail call.
__attribute__((noinline)) std::string traceSkipping(ULONG skip) {
  void* raw[128];
  const USHORT n = ::RtlCaptureStackBackTrace(skip, 128, raw, nullptr);
  std::vector<uint64_t> frames;
  // Past the thread's first frame some hosts (Wine) report leftovers; stop at the first gap.
  for (USHORT i = 0; i < n && raw[i] != nullptr; ++i) frames.push_back(reinterpret_cast<uint64_t>(raw[i]));
  return describeFrames(frames);
}

std::string describeException(const EXCEPTION_RECORD& record) {
  char buf[160];
  switch (record.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR: {
      const char* what = "accessing";
      if (record.NumberParameters >= 2) {
        switch (record.ExceptionInformation[0]) {
          case 0: what = "reading"; break;
          case 1: what = "writing"; break;
          case 8: what = "executing"; break;
          default: break;
        }
      }
      std::snprintf(buf, sizeof buf, "runtime error: invalid memory address (%s %s 0x%llx)",
                    record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION ? "access violation" : "in-page error", what,
                    static_cast<unsigned long long>(record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0));
      return buf;
    }
    case EXCEPTION_STACK_OVERFLOW: return "runtime error: stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "runtime error: integer divide by zero";
    case EXCEPTION_INT_OVERFLOW: return "runtime error: integer overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION: return "runtime error: illegal instruction";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "runtime error: misaligned data access";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "runtime error: array bounds exceeded";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK: return "runtime error: floating-point fault";
    default:
      std::snprintf(buf, sizeof buf, "runtime error: exception 0x%08lx",
                    static_cast<unsigned long>(record.ExceptionCode));
      return buf;
  }
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* pointers) {
  // A fault inside the report itself ends the process at once instead of looping back here.
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) ::TerminateProcess(::GetCurrentProcess(), 1);
  if (auto& callback = faultCallback()) {
    callback(describeException(*pointers->ExceptionRecord), describeFrames(unwindFrom(*pointers->ContextRecord)));
  }
  // Other threads may hold the loader lock or the heap; leave without running any more code.
  ::TerminateProcess(::GetCurrentProcess(), 1);
  return EXCEPTION_EXECUTE_HANDLER;
}

bool isHardwareFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return true;
    default: return false;
  }
}

// Runs before any other handler. The C runtime's own handler would turn a fault into a signal and
// lose the faulting context, so a hardware fault inside this program's code is reported here,
// from its context. Nothing in this program can handle such a fault (no SEH blocks; C++ catch
// does not see them), so taking it first changes nothing else; faults elsewhere (system DLLs)
// take the normal way.
LONG WINAPI onFirstChanceException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (!isHardwareFault(record.ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(record.ExceptionAddress), &module) ||
      module != ::GetModuleHandleW(nullptr)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  return onUnhandledException(pointers);
}

const char* signalDescription(int sig) {
  switch (sig) {
    case SIGSEGV: return "runtime error: invalid memory address (SIGSEGV)";
    case SIGFPE: return "runtime error: arithmetic fault (SIGFPE)";
    case SIGILL: return "runtime error: illegal instruction (SIGILL)";
    default: return "runtime error: fatal signal";
  }
}

// The C runtime's signals, which raise() sends without any exception: reported like the faults.
void onCrtSignal(int sig) {
  std::signal(sig, SIG_DFL);
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) ::TerminateProcess(::GetCurrentProcess(), 1);
  // The trace starts at raise() or at the runtime's handler, not in this function.
  if (auto& callback = faultCallback()) callback(signalDescription(sig), traceSkipping(2));
  ::TerminateProcess(::GetCurrentProcess(), 1);
}

}  // namespace

std::string captureStackTrace() {
  // Frames 0 and 1: traceSkipping and this function, which must keep its frame: the empty asm
  // after the call keeps the compiler from turning it into a jump.
  std::string trace = traceSkipping(2);
  __asm__ volatile("");
  return trace;
}

void installFaultHandler(FaultCallback onFault) {
  faultCallback() = std::move(onFault);
  // A stack overflow leaves no room for the report unless some stack is held back for it.
  ULONG reserve = 64 * 1024;
  ::SetThreadStackGuarantee(&reserve);
  // No dialog from the system after the report: the report is what the user sees.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(onUnhandledException);
  ::AddVectoredExceptionHandler(1, onFirstChanceException);
  for (int sig : {SIGSEGV, SIGFPE, SIGILL}) std::signal(sig, onCrtSignal);
}

}  // namespace norv
