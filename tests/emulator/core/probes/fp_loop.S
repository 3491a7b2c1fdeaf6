@ An idle loop that runs a floating-point instruction: it adds s16 to s0,
@ with s16 0.0 at first. The SysTick handler counts ticks and, from the
@ 5th on, sets s16 (which no exception frame holds) to 1.0: from then on
@ every pass changes s0. A proof of the pass must include the FP
@ registers, or it would stand for passes that change s0.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  enable_fpu
        start_systick 7999
        vmov.f32 s0, #1.0
        vsub.f32 s16, s0, s0    @ 0.0
        .global loop
loop:   vadd.f32 s0, s0, s16
        b loop

        .thumb_func
        .global systick
systick:
        count_tick
        cmp r0, #5
        blo 1f
        vmov.f32 s16, #1.0
1:      bx lr

        .bss
        .align 2
        .global ticks
ticks: .space 4
