import { Group, Panel, Separator } from "react-resizable-panels";

import { FacetSidebar, FilterBar } from "../sessions/filters";
import { SessionInspector } from "../sessions/inspector";
import { RequestTable } from "../sessions/table";
import { useSessionEventsV2 } from "../sessions/useSessionEventsV2";
import { useLayoutStore } from "./layoutStore";
import { Toolbar } from "./toolbar/Toolbar";

// The main window's screen: the toolbar over the filters, the session table and
// the detail panel. Panel sizes start from the defaults at every mount.
export function Home() {
  useSessionEventsV2();
  const leftSidebarVisible = useLayoutStore((state) => state.leftSidebarVisible);
  const detailPlacement = useLayoutStore((state) => state.detailPlacement);
  const bottom = detailPlacement === "bottom";
  return (
    <div className="home">
      <Toolbar />
      <Group orientation="horizontal" className="home-panels" key={leftSidebarVisible ? "with-sidebar" : "no-sidebar"}>
        {leftSidebarVisible && (
          <>
            <Panel id="filters" defaultSize="18%" minSize="16%" maxSize="24%">
              <aside className="panel filters-panel" data-testid="filters-panel">
                <FacetSidebar />
              </aside>
            </Panel>
            <Separator className="resize-handle vertical" />
          </>
        )}
        <Panel id="main" minSize="30%">
          <Group orientation={bottom ? "vertical" : "horizontal"} key={detailPlacement} data-testid={`main-${detailPlacement}`}>
            <Panel id="table" defaultSize={bottom ? "65%" : "70%"} minSize="30%">
              <section className="panel table-panel" data-testid="session-table-panel">
                <FilterBar />
                <RequestTable />
              </section>
            </Panel>
            <Separator className={`resize-handle ${bottom ? "horizontal" : "vertical"}`} />
            <Panel id="detail" defaultSize={bottom ? "35%" : "30%"} minSize="20%">
              <section className="panel detail-panel" data-testid="detail-panel" data-placement={detailPlacement}>
                <SessionInspector />
              </section>
            </Panel>
          </Group>
        </Panel>
      </Group>
    </div>
  );
}
