@ The extended frame: the thread uses the FPU (CONTROL.FPCA set), the
@ handler overwrites s0-s15 and records its EXC_RETURN; the thread's FP
@ registers must come back.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  enable_fpu
        ldr r0, =ISER0
        movs r1, #1
        str r1, [r0]
        vmov.f32 s0, #1.0
        vmov.f32 s1, #2.0
        vmov.f32 s15, #3.0
        vmov.f32 s16, #4.0
        ldr r0, =ISPR0
        movs r1, #1
        str r1, [r0]            @ IRQ0 with the extended frame
        vadd.f32 s2, s0, s1     @ 3.0 if s0 and s1 came back
        vadd.f32 s3, s15, s16   @ 7.0
        ldr r0, =results
        vstr s2, [r0]
        vstr s3, [r0, #4]
        .global fp_done
fp_done:
        b fp_done

        .thumb_func
        .global irq0
irq0:   mov r0, lr
        ldr r1, =exc_return
        str r0, [r1]
        vmov.f32 s0, #-1.0
        vmov.f32 s1, #-1.0
        vmov.f32 s15, #-1.0
        bx lr

        .bss
        .align 2
        .global exc_return, results
exc_return: .space 4
results:    .space 8
