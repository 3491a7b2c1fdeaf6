@ WFI between SysTick interrupts every 10000 core clocks.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  start_systick 9999
        movs r4, #0
1:      wfi
        adds r4, #1
        b 1b

        .thumb_func
        .global systick
systick:
        count_tick
        bx lr

        .bss
        .align 2
        .global ticks
ticks: .space 4
