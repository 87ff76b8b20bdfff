// The two panels of the selected session and the placement toggle.
import { IconButton, Tooltip } from "@radix-ui/themes";
import { ViewHorizontalIcon, ViewVerticalIcon } from "@radix-ui/react-icons";
import { Group, Panel, Separator } from "react-resizable-panels";

import { useLayoutStore } from "../../models/layoutStore";
import type { SessionRow } from "../../models/session";
import "./inspector.css";
import { NoSelection } from "./NoSelection";
import { pendingHitFor, usePendingHits } from "./pendingBreakpoints";
import { RequestDetailPanel } from "./RequestDetailPanel";
import { ResponseDetailPanel } from "./ResponseDetailPanel";

export default function DetailPanelView({
  session,
  emptyText,
  placement,
}: {
  session: SessionRow | null;
  emptyText: string;
  placement: "bottom" | "right";
}) {
  const toggle = useLayoutStore((state) => state.toggleDetailPlacement);
  const hits = usePendingHits((state) => state.hits);
  if (!session) return <NoSelection text={emptyText} />;
  return (
    <div className="inspector" data-testid="session-inspector" data-session-id={session.id}>
      <Tooltip content={placement === "right" ? "详情面板移至底部" : "详情面板移至右侧"}>
        <IconButton
          className="placement-toggle"
          size="1"
          variant="ghost"
          color="gray"
          aria-label={placement === "right" ? "详情面板移至底部" : "详情面板移至右侧"}
          onClick={toggle}
        >
          {placement === "right" ? <ViewHorizontalIcon /> : <ViewVerticalIcon />}
        </IconButton>
      </Tooltip>
      <Group
        orientation={placement === "bottom" ? "horizontal" : "vertical"}
        key={placement}
        className="inspector-sides"
      >
        <Panel id="request" defaultSize="50%" minSize="30%">
          <RequestDetailPanel session={session} hit={pendingHitFor(hits, session.id, "request")} />
        </Panel>
        <Separator className={`resize-handle ${placement === "bottom" ? "vertical" : "horizontal"}`} />
        <Panel id="response" defaultSize="50%" minSize="30%">
          <ResponseDetailPanel session={session} hit={pendingHitFor(hits, session.id, "response")} />
        </Panel>
      </Group>
    </div>
  );
}
