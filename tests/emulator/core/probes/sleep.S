@ WFI between SysTick interrupts every 10000 core clocks.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  ldr r0, =SYST_RVR
        ldr r1, =9999
        str r1, [r0]
        ldr r0, =SYST_CVR
        movs r1, #0
        str r1, [r0]
        ldr r0, =SYST_CSR
        movs r1, #7
        str r1, [r0]
        movs r4, #0
1:      wfi
        adds r4, #1
        b 1b

        .thumb_func
        .global systick
systick:
        ldr r1, =ticks
        ldr r0, [r1]
        adds r0, #1
        str r0, [r1]
        bx lr

        .bss
        .align 2
        .global ticks
ticks: .space 4
