/* Pin set-up: the user LED. */
#ifndef KORVEL_GPIO_H
#define KORVEL_GPIO_H

#include "main.h"

#ifdef __cplusplus
extern "C" {
#endif

void MX_GPIO_Init(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_GPIO_H */
