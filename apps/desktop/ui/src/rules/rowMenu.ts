// The rules' part of a session row's menu: "添加域名到Bypass列表" and
// "添加到规则". Importing this module registers them.
import { registerRowMenuActions } from "../models/rowMenu";
import { addRowToBypass } from "./bypassOpener";
import { QUICK_RULE_ITEMS, addRowToRules } from "./quickRule";
import type { QuickRuleType } from "./quickRule";

registerRowMenuActions({
  addToBypass: (row, list) => void addRowToBypass(row, list),
  quickRuleItems: QUICK_RULE_ITEMS,
  addToRules: (row, type) => void addRowToRules(row, type as QuickRuleType),
});
