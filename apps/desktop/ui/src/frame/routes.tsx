import { Suspense } from "react";
import { Route, Routes } from "react-router";

import { Home } from "./Home";
import { lazyPart } from "../ui/lazyPart";

// Screens of the secondary windows load with their window, not with the main one.
const Settings = lazyPart(() => import("./settings/Settings").then((module) => ({ default: module.Settings })));
const MobileTestPage = lazyPart(() =>
  import("../connect/mobileTest/MobileTestPage").then((module) => ({ default: module.MobileTestPage })),
);

const BypassRulesRoute = lazyPart(() => import("../rules/RulesPage").then((module) => ({ default: module.RulesPage })));
const BreakpointWindow = lazyPart(() =>
  import("../breakpoints/BreakpointWindow").then((module) => ({ default: module.BreakpointWindow })),
);
const ToolWorkbenchWindow = lazyPart(() =>
  import("../tools/ToolWorkbenchWindow").then((module) => ({ default: module.ToolWorkbenchWindow })),
);

const SendRequestWindow = lazyPart(() =>
  import("../request/SendRequestWindow").then((module) => ({ default: module.SendRequestWindow })),
);
// The detached session view shows the inspector, whose HTTPS guide opens the
// connect screen's phone instructions.
const DetachedRequest = lazyPart(() =>
  Promise.all([import("../sessions/detached/DetachedRequest"), import("./screenActions")]).then(([module]) => ({
    default: module.DetachedRequest,
  })),
);

// Screens built elsewhere show an empty frame until they exist.
function Empty() {
  return null;
}

export function AppRoutes() {
  return (
    <Suspense fallback={null}>
      <Routes>
        <Route path="/" element={<Home />} />
        <Route path="/settings" element={<Settings />} />
        <Route path="/request" element={<SendRequestWindow />} />
        <Route path="/request/:requestId/detach" element={<DetachedRequest />} />
        <Route path="/tools/:toolId" element={<ToolWorkbenchWindow />} />
        <Route path="/breakpoints" element={<BreakpointWindow />} />
        <Route path="/bypass-rules" element={<BypassRulesRoute />} />
        <Route path="/mobile-test" element={<MobileTestPage />} />
        <Route path="*" element={<Empty />} />
      </Routes>
    </Suspense>
  );
}
