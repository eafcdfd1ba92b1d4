// One request of the libcurl client: its easy handle set up, the head of each answer read and
// judged as libcurl delivers it (redirects followed or refused, interim answers, the announced
// length), the body bytes buffered for the calling thread, and the error that a failed request
// reports.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/memory.h"
#include "transfer/http_client.h"
#include "transfer/net_env.h"

namespace norv {

// One request, shared by the calling thread and the I/O thread.
struct Transfer {
  // Made by the caller; removed from the multi handle and cleaned up by the I/O thread.
  FreedBy<CURL, curl_easy_cleanup> easy;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  size_t bufferLimit = 0;
  size_t wakeBytes = 0;  // the caller is woken once this many body bytes wait
  uint64_t maxBodyBytes = 0;

  // I/O thread only: decoded body bytes received, and whether the answer passed maxBodyBytes.
  uint64_t received = 0;
  bool overLimit = false;

  // I/O thread only: body bytes arrived in the current round of the I/O loop.
  bool gotBody = false;

  // Head parsing: only the I/O thread touches these.
  bool awaitingStatus = true;
  bool http2 = false;
  int status = 0;
  std::string statusRest;  // the status line after the protocol, as sent
  std::string location;
  std::optional<uint64_t> contentLength;
  bool encoded = false;  // a content coding other than identity: the length is not the body's
  bool finalSeen = false;
  bool stoppedAfterHead = false;  // curl was stopped from following a redirect we treat as final
  std::string refusedRedirect;    // a redirect away from https that was not followed

  // Shared, under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool headReady = false;
  ResponseHead head;
  std::string body;
  bool paused = false;
  bool flush = false;                                  // the caller is to take the bytes that wait, however few
  std::chrono::steady_clock::time_point waitingSince;  // when the first of the waiting bytes came
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string errorText;
};

// libcurl's header callback (CURLOPT_HEADERFUNCTION) for a Transfer: reads each answer's head,
// publishes the final one to the caller, and ends the request (returns 0) for a redirect away
// from https, a 200 that announces more than maxBodyBytes, or a 3xx that is final here.
size_t onHeaderLine(char* data, size_t size, size_t count, void* userp);

// libcurl's write callback (CURLOPT_WRITEFUNCTION) for a Transfer: appends the body bytes to its
// buffer, pausing the transfer when the buffer is full and ending it past maxBodyBytes.
size_t onBodyBytes(char* data, size_t size, size_t count, void* userp);

// Sets up `t`'s easy handle for a GET of `url` (`https` as checkRequestURL found it) through the
// proxies and certificates of `env`, with `timeout` for the connection and for the whole request.
Error configureTransfer(Transfer& t, const std::string& url, bool https, const NetEnv& env,
                        std::chrono::milliseconds timeout);

// The error of the ended transfer `t` of `url`, which failed: a read of the body that failed
// stands alone; a failure before the head reads "Get <url>: <cause>", with the cause as its cause.
Error transferFailure(const std::string& url, const Transfer& t, const NetEnv& env);

}  // namespace norv
