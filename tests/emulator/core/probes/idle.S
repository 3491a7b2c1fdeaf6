@ A main loop that polls memory written by the SysTick handler and a
@ register of the peripheral at 0x40000000, and masks interrupts for a
@ moment on every pass, like the firmware's. Every 8th tick it does some
@ work; the idle skip must not change anything that can be seen.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  start_systick 7999
        ldr r5, =ticks
        ldr r6, =0x40000000
        movs r7, #0             @ ticks seen
        movs r8, #0             @ work done
loop:   mrs r2, primask
        cpsid i
        ldr r0, [r5]
        msr primask, r2
        ldr r1, [r6]            @ a pure peripheral register
        add r0, r0, r1
        cmp r0, r7
        beq loop
        mov r7, r0
        tst r7, #7
        bne loop
        add r8, r8, #1
        ldr r0, =work
        str r8, [r0]
        b loop

        .thumb_func
        .global systick
systick:
        count_tick
        bx lr

        .bss
        .align 2
        .global ticks, work
ticks: .space 4
work:  .space 4
