import { Group, Panel, Separator } from "react-resizable-panels";

import { useEffect } from "react";
import type { ComponentType } from "react";

import { currentLabel } from "../platform/events";
import { useLayoutStore } from "../models/layoutStore";
import { Toolbar } from "./toolbar/Toolbar";
import { lazyPart } from "../ui/lazyPart";
import { useFirstPaintDone } from "../ui/firstPaint";

// The session screen's code starts loading with this module, beside the rest
// of the frame, with the row menu's actions other screens own; its parts show
// as soon as it is in.
const loadScreen = () =>
  Promise.all([import("../sessions/screen"), import("./screenActions")]).then(([module]) => module);
let screen = loadScreen();
// A load that failed (the connection dropped as the window started) is made
// again when a part is retried.
screen.catch((error: unknown) => console.warn("The session screen did not load:", error));
function part<K extends "FacetSidebar" | "FilterBar" | "RequestTable" | "SessionInspector" | "SessionEvents">(name: K) {
  return lazyPart(() =>
    screen.catch(() => (screen = loadScreen())).then((module) => ({ default: module[name] as ComponentType })),
  );
}
const FacetSidebar = part("FacetSidebar");
const FilterBar = part("FilterBar");
const RequestTable = part("RequestTable");
const SessionInspector = part("SessionInspector");
const SessionEvents = part("SessionEvents");

// A retry's temporary breakpoint rule that an ended program or page left
// behind is removed once when the main window starts.
let staleRulesChecked = false;
function removeStaleRetryRules(): void {
  if (staleRulesChecked || currentLabel() !== "main") return;
  staleRulesChecked = true;
  void import("../request/retry").then(
    (module) => module.removeStaleRetryRules(),
    (error: unknown) => console.warn("Stale temporary retry rules could not be checked:", error),
  );
}

// The main window's screen: the toolbar over the filters, the session table and
// the detail panel. Panel sizes start from the defaults at every mount. The
// panels' first layout measures each panel in place, a forced style and layout
// pass over the page, and what they hold loads on demand anyway: they mount
// after the page's first paint.
export function Home() {
  const panels = useFirstPaintDone();
  useEffect(removeStaleRetryRules, []);
  return (
    <div className="home">
      <SessionEvents />
      <Toolbar />
      {panels && <HomePanels />}
    </div>
  );
}

function HomePanels() {
  const leftSidebarVisible = useLayoutStore((state) => state.leftSidebarVisible);
  const detailPlacement = useLayoutStore((state) => state.detailPlacement);
  const bottom = detailPlacement === "bottom";
  return (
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
        <Group
          orientation={bottom ? "vertical" : "horizontal"}
          key={detailPlacement}
          data-testid={`main-${detailPlacement}`}
        >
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
  );
}
