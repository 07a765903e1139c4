0: R_CTRL_LEVEL = CFG_EN, R_CTRL_PULSE = TIMER_SET
1: R1 = SRAM[0], R_V = SRAM[1], R_TLASTSP_TMP0 = SRAM[2]
2: R3 = R_V * 0.5 // scale: the membrane
3: R2 = -R1 + R3
4: R4 <= R5, R6 <= R7
17: JUMP 0, 0, -1  // ndma rd wait
18: JUMP(130) 13, -1, 1
19: SRAM[0] = R1, SRAM[1] = R_V
20: R_NONE_REG = 0; NOP
# done
