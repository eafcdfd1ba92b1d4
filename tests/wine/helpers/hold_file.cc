// hold_file PATH SECONDS: opens PATH with no sharing at all, prints "held", and keeps it open for
// SECONDS, so that another process in the same Wine prefix meets a sharing violation on it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hold_file PATH SECONDS\n");
    return 2;
  }
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open (%lu)\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  const DWORD millis = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10) * 1000);
  Sleep(millis);
  CloseHandle(file);
  std::printf("released\n");
  return 0;
}
