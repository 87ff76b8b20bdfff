// The upstream proxy panel: the one server the proxy chains through
// (UpstreamServerEditor.tsx, its form kept by useUpstreamForm.ts) and which
// hosts use it (UpstreamRuleList.tsx).
import { Flex } from "@radix-ui/themes";

import { UpstreamRuleList } from "./UpstreamRuleList";
import { UpstreamServerEditor } from "./UpstreamServerEditor";
import { useUpstreamForm } from "./useUpstreamForm";

// The upstream proxy the proxy chains through, and which hosts use it.
export function DownstreamProxyPage() {
  const upstream = useUpstreamForm();
  return (
    <Flex direction="column" gap="3" className="rules-panel" data-testid="downstream-panel">
      <UpstreamServerEditor upstream={upstream} />
      <UpstreamRuleList enabled={upstream.form.enabled} />
    </Flex>
  );
}
