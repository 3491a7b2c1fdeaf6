@ Polling loops on a status register of the peripheral at 0x40000000 that
@ test one bit of it against a mask in a register, while other bits change
@ by events. The first loop keeps the status in r3 to the end of its pass
@ (the next pass writes r3 before it reads it); the second loop writes r3
@ again right after the test. Each stores what it saw when its bit came.
@ SysTick comes every 401 cycles, at every place of a pass in turn, and
@ its handler sums the r3 of the frames it finds: what a skipped pass
@ leaves in r3 is seen.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  start_systick 400
        ldr r4, =0x40000000
        ldr r5, =polls
        movs r6, #2             @ the second loop's bit
        movs r7, #1             @ the first loop's bit
        .global first_loop
first_loop:
        ldr r3, [r5]            @ r3 written first in the pass
        ldr r3, [r4]            @ the status
        tst r3, r7
        beq first_loop
        ldr r0, =seen_first
        str r3, [r0]
        .global second_loop
second_loop:
        ldr r3, [r4]
        tst r3, r6
        mov r3, r5              @ the status is gone from r3 at once
        beq second_loop
        ldr r0, =seen_second
        ldr r3, [r4]
        str r3, [r0]
        .global done
done:   b done

        .thumb_func
        .global systick
systick:
        ldr r0, [sp, #12]       @ the interrupted r3
        ldr r1, =stacked_r3
        ldr r2, [r1]
        add r2, r2, r0
        str r2, [r1]
        count_tick
        bx lr

        .bss
        .align 2
        .global polls, seen_first, seen_second, stacked_r3, ticks
polls:  .space 4
stacked_r3: .space 4
ticks:  .space 4
seen_first: .space 4
seen_second: .space 4
