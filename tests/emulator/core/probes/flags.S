@ A main loop whose idle pass sets every condition flag (CMP, near its
@ end) before it reads any (BEQ). The work it does after every tick
@ leaves flags that depend on the tick count, so the idle pass starts
@ each time with other flags than the proved one, which it never reads. The SysTick handler
@ sums the xPSR of the frames it finds: the flags a skipped pass leaves
@ are seen.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  start_systick 7999
        ldr r5, =flag
        ldr r6, =ticks
        movs r7, #0             @ work done
        .global loop
loop:   ldr r0, [r5]
        mov r3, r0
        add r4, r3, r6
        mov r3, r4
        add r4, r3, r6
        mov r3, r4
        cmp r0, #0
        beq loop
        movs r0, #0
        str r0, [r5]
        adds r7, #1
        ldr r1, [r6]
        subs r2, r1, #18        @ N, Z, C and V from the tick count
        b loop

        .thumb_func
        .global systick
systick:
        ldr r0, [sp, #28]       @ the interrupted xPSR
        ldr r1, =stacked_xpsr
        ldr r2, [r1]
        add r2, r2, r0, lsr #28
        str r2, [r1]
        count_tick
        ldr r1, =flag
        movs r0, #1
        str r0, [r1]
        bx lr

        .bss
        .align 2
        .global ticks, flag, stacked_xpsr
ticks: .space 4
flag:  .space 4
stacked_xpsr: .space 4
