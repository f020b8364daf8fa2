// `exchange_trees --exchange-trees <installed> <staged>`: the swap of an
// update's hand-over as the program makes it, for the tests whose trees'
// programs are scripts.
#include <string_view>

#include "update/handover.h"

int main(int argc, char** argv) {
  if (argc != 4 || argv[1] != parlox::update::kExchangeTreesOption) return 2;
  return parlox::update::ExchangeTreesCommand(argv[2], argv[3]);
}
