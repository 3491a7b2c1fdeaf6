/*
 * The heap hook of the C library's allocator. The heap starts at _end (the
 * first 8-byte boundary after .bss) and may grow up to the bottom of the
 * reserved minimum stack, _estack - _Min_Stack_Size, not only by
 * _Min_Heap_Size. The firmware itself never allocates; only thread-mode code
 * may call this (there is no lock).
 */
#include <cerrno>
#include <cstddef>
#include <cstdint>

/* Linker symbols: their addresses are the values. */
extern "C" uint8_t _end;
extern "C" uint8_t _estack;
extern "C" uint8_t _Min_Stack_Size;

/* The heap end; null until the first call. Private to this file, under its
 * plain name in the symbol table. */
static uint8_t *__sbrk_heap_end __asm__("__sbrk_heap_end") = nullptr;

/* Moves the heap end by incr bytes and returns its previous value, or
 * (void *)-1 with errno ENOMEM when the end would pass the limit; the end
 * then stays where it was. */
extern "C" void *_sbrk(ptrdiff_t incr)
{
  const uintptr_t limit = reinterpret_cast<uintptr_t>(&_estack) - reinterpret_cast<uintptr_t>(&_Min_Stack_Size);

  if (__sbrk_heap_end == nullptr)
  {
    __sbrk_heap_end = &_end;
  }
  const uintptr_t old_end = reinterpret_cast<uintptr_t>(__sbrk_heap_end);
  const uintptr_t new_end = old_end + static_cast<uintptr_t>(incr);
  if (new_end > limit)
  {
    errno = ENOMEM;
    return reinterpret_cast<void *>(static_cast<intptr_t>(-1));
  }
  __sbrk_heap_end = reinterpret_cast<uint8_t *>(new_end);
  return reinterpret_cast<void *>(old_end);
}
