import { lazy, Suspense } from "react";
import { Route, Routes } from "react-router";

import { Home } from "./Home";

// Screens of the secondary windows load with their window, not with the main one.
const Settings = lazy(() => import("./settings/Settings").then((module) => ({ default: module.Settings })));
const ToolWorkbenchWindow = lazy(() =>
  import("../tools/ToolWorkbenchWindow").then((module) => ({ default: module.ToolWorkbenchWindow })),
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
        <Route path="/request" element={<Empty />} />
        <Route path="/request/:requestId/detach" element={<Empty />} />
        <Route path="/tools/:toolId" element={<ToolWorkbenchWindow />} />
        <Route path="/breakpoints" element={<Empty />} />
        <Route path="/bypass-rules" element={<Empty />} />
        <Route path="/mobile-test" element={<Empty />} />
        <Route path="*" element={<Empty />} />
      </Routes>
    </Suspense>
  );
}
