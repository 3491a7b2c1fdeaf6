@ Code copied to SRAM and to CCM RAM and run there; then the SRAM copy is
@ changed by a store and run again. Each result is logged.
        .include "probe.inc"

        .equ SRAM_CODE, 0x20004000
        .equ CCM_CODE, 0x10000000

        .thumb_func
        .global reset
reset:  ldr r4, =SRAM_CODE
        mov r0, r4
        bl copy_function
        ldr r5, =CCM_CODE
        mov r0, r5
        bl copy_function
        dsb
        isb
        movs r0, #5
        orr r6, r4, #1
        blx r6                  @ 5 + 37 from SRAM
        bl log
        movs r0, #6
        orr r6, r5, #1
        blx r6                  @ 6 + 37 from CCM RAM
        bl log
        ldr r0, =0x3064         @ adds r0, #100 over the adds r0, #37
        strh r0, [r4]
        dsb
        isb
        movs r0, #7
        orr r6, r4, #1
        blx r6                  @ 7 + 100: the new instruction runs
        bl log
        .global ram_done
ram_done:
        b .

@ Copies `function` (two halfwords) to r0.
        .thumb_func
copy_function:
        ldr r1, =function
        bic r1, r1, #1          @ the code, not the Thumb address
        ldr r2, [r1]
        str r2, [r0]
        bx lr

        .align 2
        .thumb_func
function:
        adds r0, #37
        bx lr
