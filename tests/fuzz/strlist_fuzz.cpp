// Drives the string list with a sequence of operations taken from the input and checks every answer
// against a plain vector of strings.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "wlib/strlist.h"

namespace {

// An item of the model: a stored string, or a gap filler left by an insert past the end.
struct Item {
  std::string text;
  bool gap = false;
};

void Expect(bool ok) {
  if (!ok) abort();
}

// Every item reads back as the model has it.
void Compare(const WLIBStrList* list, const std::vector<Item>& model) {
  Expect(list->count == static_cast<int>(model.size()));
  for (size_t i = 0; i < model.size(); ++i) {
    const char* s = WLIBCListGet(list, static_cast<int>(i));
    Expect(s != nullptr && model[i].text == s);
  }
  Expect(WLIBCListGet(list, -1) == nullptr && WLIBCListGet(list, list->count) == nullptr);
}

std::optional<size_t> ModelFind(const std::vector<Item>& model, const std::string& text) {
  for (size_t i = 0; i < model.size(); ++i) {
    if (!model[i].gap && model[i].text == text) return i;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  WLIBStrListOwner owner(static_cast<int>(in.U32() % 4096));
  if (!owner.list) return 0;
  std::vector<Item> model;

  for (int op = 0; op < 256 && !in.empty(); ++op) {
    uint8_t code = in.Byte();
    switch (code % 7) {
      case 0: {  // append
        std::string text = in.Until('\0');
        Expect(WLIBCListAdd(&owner.list, text.c_str()) == static_cast<int>(model.size()));
        model.push_back({text});
        break;
      }
      case 1: {  // insert, at most a little past the end
        int index = static_cast<int>(in.Byte()) - 8;
        std::string text = in.Until('\0');
        int got = WLIBCListInsert(&owner.list, index, text.c_str());
        if (index < 0) {
          Expect(got == -1);
          break;
        }
        Expect(got == index);
        auto at = static_cast<size_t>(index);
        if (at <= model.size()) {
          model.insert(model.begin() + static_cast<long>(at), Item{text});
        } else {
          model.resize(at, Item{"", true});
          model.push_back({text});
        }
        break;
      }
      case 2: {  // find
        std::string text = in.Until('\0');
        auto want = ModelFind(model, text);
        Expect(WLIBCListFind(owner.list, text.c_str()) == (want ? static_cast<int>(*want) : -1));
        break;
      }
      case 3: {  // remove; the string stays readable until the list changes
        int index = static_cast<int>(in.Byte()) - 2;
        char* taken = WLIBCListRemove(owner.list, index);
        if (index < 0 || index >= static_cast<int>(model.size())) {
          Expect(taken == nullptr);
          break;
        }
        Expect(taken != nullptr && model[static_cast<size_t>(index)].text == taken);
        model.erase(model.begin() + index);
        break;
      }
      case 4: {  // dump into a buffer that may be too small
        int buf_size = static_cast<int>(in.Byte()) + 1;
        std::string sep = in.Until('\0').substr(0, 4);
        std::vector<char> buf(static_cast<size_t>(buf_size), 'x');
        int got = WLIBCListDumpToStr(owner.list, sep.c_str(), buf.data(), buf_size);
        std::string want;
        for (size_t i = 0; i < model.size(); ++i) want += (i ? sep : "") + model[i].text;
        if (want.size() < static_cast<size_t>(buf_size)) {
          Expect(got == static_cast<int>(want.size()) && want == buf.data());
        } else {
          // What fitted is a prefix of the whole, and the buffer stays a string.
          Expect(got == -1 && memchr(buf.data(), '\0', buf.size()) != nullptr);
          Expect(want.compare(0, strlen(buf.data()), buf.data()) == 0);
        }
        break;
      }
      case 5:  // clear
        WLIBCListClear(owner.list);
        model.clear();
        break;
      default:  // get outside the range
        Expect(WLIBCListGet(owner.list, static_cast<int>(model.size()) + in.Byte()) == nullptr);
        break;
    }
    // The whole list is compared at the end; after every step only what is cheap to check.
    Expect(owner.list->count == static_cast<int>(model.size()));
  }
  Compare(owner.list, model);
  return 0;
}
