/*
 * Memory layout of the korvel images on the STM32F303xC (256 KiB flash,
 * 40 KiB SRAM, 8 KiB CCM RAM).
 *
 * Flash: the vector table first, then code, constants, the unwind index and
 * the C runtime's arrays, then the load image of .data.
 * SRAM: .data, .bss, then a reservation for the heap and the minimum stack;
 * the main stack grows down from _estack, 32 KiB above the start of SRAM.
 * CCM RAM: left empty; the start-up code does not initialise it.
 *
 * _sidata, _sdata, _edata, _sbss and _ebss are multiples of 4: the start-up
 * code copies and clears whole words.
 */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH  (rx)  : ORIGIN = 0x08000000, LENGTH = 256K
  CCMRAM (rw)  : ORIGIN = 0x10000000, LENGTH = 8K
  RAM    (rw)  : ORIGIN = 0x20000000, LENGTH = 40K
}

_estack = 0x20008000;      /* top of the main stack */
_Min_Heap_Size = 0x200;    /* linker symbols whose addresses are the sizes */
_Min_Stack_Size = 0x400;

/* Program headers as a loader sees them: flash contents read and execute
 * only, the load image of .data, and the zero-initialised RAM. */
PHDRS
{
  flash PT_LOAD FLAGS(5);
  data  PT_LOAD FLAGS(6);
  bss   PT_LOAD FLAGS(6);
}

SECTIONS
{
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } >FLASH :flash

  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.glue_7)
    *(.glue_7t)
    *(.vfp11_veneer)
    *(.v4_bx)
    *(.iplt)
    *(.eh_frame)
    KEEP(*(.init))         /* _init and _fini for __libc_init_array */
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    *(.ARM.extab* .gnu.linkonce.armextab.*)
    . = ALIGN(4);
  } >FLASH

  .ARM.exidx :
  {
    . = ALIGN(4);
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } >FLASH

  .preinit_array :
  {
    . = ALIGN(4);
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } >FLASH

  .init_array :
  {
    . = ALIGN(4);
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } >FLASH

  .fini_array :
  {
    . = ALIGN(4);
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
    . = ALIGN(4);
  } >FLASH

  /* Initialised data: runs in SRAM, loaded from flash right after the
   * arrays. */
  _sidata = LOADADDR(.data);
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    *(.tm_clone_table)
    . = ALIGN(4);
    _edata = .;
  } >RAM AT> FLASH :data

  /* CCM RAM holds nothing: both ends lie at its start. */
  _siccmram = LOADADDR(.ccmram);
  .ccmram :
  {
    . = ALIGN(4);
    _sccmram = .;
    *(.ccmram)
    *(.ccmram*)
    . = ALIGN(4);
    _eccmram = .;
  } >CCMRAM AT> FLASH :NONE

  /* Zero-initialised data, cleared by the start-up code. */
  .bss :
  {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } >RAM :bss

  /* A reservation only: the heap from _end, then the minimum stack. */
  ._user_heap_stack (NOLOAD) :
  {
    . = ALIGN(8);
    _end = .;              /* the start of the heap (sysmem) */
    PROVIDE(end = .);      /* the same, for the C library's own heap hook */
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } >RAM :bss

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(SIZEOF(.ccmram) == 0, "CCM RAM must stay empty")
ASSERT(_sdata == ORIGIN(RAM), ".data must start at the start of SRAM")
ASSERT((_sidata % 4) == 0 && (_sdata % 4) == 0 && (_edata % 4) == 0 && (_sbss % 4) == 0 && (_ebss % 4) == 0,
       "the start-up code copies and clears whole words")
ASSERT(ADDR(._user_heap_stack) + SIZEOF(._user_heap_stack) <= _estack,
       "the heap reservation and the minimum stack must fit below _estack")
