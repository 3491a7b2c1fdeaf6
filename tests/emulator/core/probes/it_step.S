@ An IT block whose third instruction fails its condition, for single
@ steps: each instruction of the block, the IT included, is one step.
        .include "probe.inc"

        .thumb_func
        .global reset
reset:  movs r0, #1
        movs r1, #0
        movs r2, #0
        movs r3, #0
        movs r4, #0
        cmp r0, #1
        .global it_block, it_1, it_2, it_3, it_4, it_done
it_block:
        ittet eq
it_1:   moveq r1, #1
it_2:   addeq r2, r2, #2        @ a 32-bit instruction inside the block
it_3:   movne r3, #3            @ fails: the flags say EQ
it_4:   moveq r4, #4
it_done:
        nop
        b .
