@ A main loop whose idle pass depends on little: it loads a flag into r0,
@ copies it to r3, compares it, sets r4 and stores a scratch word below the
@ stack pointer, where every exception entry stacks its frame. The SysTick
@ handler counts ticks, sets `flag` and `flag2` on every 4th, keeps what it
@ finds in r4 and changes it (the loop only writes r4). The work done
@ clears the flag, turns r5 to the other one and leaves r0 to r3, which the
@ idle pass writes first or never touches, different each time; it ends
@ with the flags the idle pass leaves. A proof of the idle pass must be
@ relied on again after each tick, and stay exact.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  start_systick 7999
        ldr r5, =flag
        ldr r1, =flag2
        eor r9, r5, r1          @ flips r5 between the two flags
        ldr r6, =ticks
        movs r7, #0             @ work done
        .global loop
loop:   ldr r0, [r5]
        mov r3, r0
        mov r4, r6
        str r6, [sp, #-8]       @ below the stack pointer: an exception frame overwrites it
        cmp r3, #0
        beq loop
        movs r0, #0
        str r0, [r5]
        eor r5, r5, r9          @ poll the other flag now
        adds r7, #1
        ldr r1, [r6]            @ the tick count: r1 differs after every piece of work
        add r2, r1, r7
        movs r3, #0
        cmp r3, #0              @ the flags of the idle pass again
        mov r0, r7
        mov r3, r7
        b loop

        .thumb_func
        .global systick
systick:
        ldr r1, =seen_r4        @ what the thread left in r4 ...
        str r4, [r1]
        adds r4, #1             @ ... and a different value
        count_tick
        tst r0, #3
        bne 1f
        ldr r1, =flag
        movs r0, #1
        str r0, [r1]
        str r0, [r1, #4]        @ flag2
1:      bx lr

        .bss
        .align 2
        .global ticks, flag, flag2, seen_r4
ticks: .space 4
flag:  .space 4
flag2: .space 4
seen_r4: .space 4
