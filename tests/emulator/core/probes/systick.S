@ SysTick every 1000 core clocks; the thread runs IT blocks without pause
@ and checks their results, the handler records where it interrupted and
@ counts the interruptions that landed inside an IT block (must be none).
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  start_systick 999
        movs r4, #0             @ additions made inside IT blocks
        movs r6, #0             @ loop passes
        movs r7, #0             @ additions that should not happen
loop:   adds r6, #1
        cmp r6, r6              @ Z set
        .global it_start
it_start:
        itttt eq
        addeq r4, #1
        addeq r4, #1
        addeq r4, #1
        addeq r4, #1
        .global it_end
it_end: cmp r6, #0              @ Z clear
        itete eq
        addeq r7, #1
        addne r4, #1
        addeq r7, #1
        addne r4, #1
        .global it2_end
it2_end:
        b loop

        .thumb_func
        .global systick
systick:
        count_tick
        ldr r0, [sp, #24]       @ stacked return address
        ldr r1, =it_start + 2
        cmp r0, r1
        blo 1f
        ldr r1, =it_end
        cmp r0, r1
        blo 2f
1:      ldr r1, =it_end + 4
        cmp r0, r1
        blo 3f
        ldr r1, =it2_end
        cmp r0, r1
        bhs 3f
2:      ldr r1, =inside_it
        ldr r0, [r1]
        adds r0, #1
        str r0, [r1]
3:      mrs r0, ipsr
        ldr r1, =last_ipsr
        str r0, [r1]
        bx lr

        .bss
        .align 2
        .global ticks, inside_it, last_ipsr
ticks:     .space 4
inside_it: .space 4
last_ipsr: .space 4
