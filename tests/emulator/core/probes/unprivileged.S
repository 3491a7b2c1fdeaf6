@ An unprivileged thread (CONTROL.nPRIV set after the set-up) and a
@ SysTick handler, which is privileged whatever the thread is: the handler
@ masks interrupts with CPSID and logs PRIMASK (1) on its first two ticks;
@ after them the thread tries the same and logs PRIMASK (0: CPSID is
@ ignored without privilege).
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  start_systick 999
        movs r0, #1             @ nPRIV
        msr control, r0
        isb
wait:   ldr r1, =ticks
        ldr r0, [r1]
        cmp r0, #2
        blo wait
        cpsid i
        mrs r0, primask
        bl log
        .global thread_done
thread_done:
        b thread_done

        .thumb_func
        .global systick
systick:
        push {r4, lr}
        count_tick
        cmp r0, #2
        bhi 1f
        cpsid i
        mrs r0, primask
        bl log
        cpsie i
1:      pop {r4, pc}

        .bss
        .align 2
        .global ticks
ticks:  .space 4
