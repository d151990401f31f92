// Which sanitizer the tests are built with, as GCC and Clang each say it:
// LEXIWEAVE_ASAN and LEXIWEAVE_TSAN are 1 under AddressSanitizer and
// ThreadSanitizer, else 0.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define LEXIWEAVE_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define LEXIWEAVE_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(LEXIWEAVE_ASAN)
#define LEXIWEAVE_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(LEXIWEAVE_TSAN)
#define LEXIWEAVE_TSAN 1
#endif
#endif
#ifndef LEXIWEAVE_ASAN
#define LEXIWEAVE_ASAN 0
#endif
#ifndef LEXIWEAVE_TSAN
#define LEXIWEAVE_TSAN 0
#endif
