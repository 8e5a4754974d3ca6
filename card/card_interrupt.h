// The card's shared interrupt: installable handler, interrupt thread and dispatch to the ports.
#ifndef ZAN_CARD_CARD_INTERRUPT_H
#define ZAN_CARD_CARD_INTERRUPT_H

#include "card/card_context.h"

// Set up the PCI serial or the ISA bridge variant of the hookup; called once by ZAN_Init.
void HookPciInterrupt(CardContext* card);
void HookIsaInterrupt(CardContext* card);

#endif  // ZAN_CARD_CARD_INTERRUPT_H
