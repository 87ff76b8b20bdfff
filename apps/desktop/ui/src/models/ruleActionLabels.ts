// The label of a matched rule's chip made from its action type alone, where
// the rule itself is not at hand (the session screen, a rule since deleted).
export const MATCHED_ACTION_LABELS: Readonly<Record<string, string>> = {
  forward: "MapRemote",
  reject: "Reject",
  modify_request: "Modify Request",
  modify_response: "Modify Response",
  dns_resolve: "DNS 解析",
  select_upstream_proxy: "Upstream Proxy",
  breakpoint: "断点",
  quick_retry_breakpoint: "临时重试断点",
  rate_limit: "限速",
  delay_request: "请求延时",
  delay: "响应延时",
  delay_response: "响应延时",
};
