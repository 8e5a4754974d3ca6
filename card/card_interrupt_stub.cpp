// PLACEHOLDER until the interrupt hookup lands in card_interrupt.cpp: these do nothing, so a
// card brought up with them has no interrupt service. Delete this file with that change.
#include "card/card_interrupt.h"

void HookPciInterrupt(CardContext* card) {
    (void)card;
}
void HookIsaInterrupt(CardContext* card) {
    (void)card;
}
