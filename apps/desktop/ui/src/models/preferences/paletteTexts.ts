// The command palette's texts in the languages of the settings; a text a
// language lacks falls back to English.
import type { TranslationTree } from "./translationTree";

type Entry = [title: string, description: string];

const commandsEn: Record<string, Entry> = {
  sendRequest: ["Send Request", "Compose and send an HTTP request through the proxy."],
  importRequest: ["Import Request", "Import a cURL command, a raw HTTP request or an OpenAPI document."],
  qrCode: ["QR Code Tool", "Turn a URL into a QR code for a phone."],
  codeSnippet: ["Code Snippet Tool", "Convert a cURL command into code for many languages."],
  diffText: ["Diff Text Tool", "Compare two texts or JSON documents side by side."],
  jsonPreview: ["JSON Preview Tool", "Format and browse a JSON document."],
  jsonToTs: ["JSON to TypeScript", "Generate TypeScript interfaces from JSON."],
  settings: ["Open Settings", "Appearance, language, shortcuts and advanced options."],
  themeSystem: ["Follow System Theme", "Use the operating system's light or dark appearance."],
  themeToggleToLight: ["Switch to Light Theme", "Use the light appearance."],
  themeToggleToDark: ["Switch to Dark Theme", "Use the dark appearance."],
  rootCertDownload: ["Root Cert Download", "Download address and QR code of the root certificate."],
  connectCenter: ["Connect Apps Center", "Set up browsers, terminals, containers and phones to use the proxy."],
  forwardRules: ["Forward Rules", "Open the forward rules."],
  bypassRules: ["Bypass Rules", "Open the hosts that skip the proxy."],
  dnsRules: ["DNS Config", "Open the DNS environments and hosts."],
  downstreamRules: ["Downstream Proxy", "Open the external proxy settings."],
  hideSidebar: ["Hide Sidebar", "Hide the filters sidebar."],
  showSidebar: ["Show Sidebar", "Show the filters sidebar."],
  detailBottom: ["Detail Panel at Bottom", "Show the session detail below the table."],
  detailRight: ["Detail Panel at Right", "Show the session detail beside the table."],
  "connect.chromeNew": [
    "Connect: Google Chrome (New Profile)",
    "Start Chrome with a profile of its own through the proxy.",
  ],
  "connect.chromeDefault": [
    "Connect: Google Chrome (Default Profile)",
    "Restart Chrome on your default profile through the proxy.",
  ],
  "connect.electron": ["Connect: Electron", "Start a local Electron application with the proxy."],
  "connect.docker": ["Connect: Docker", "Proxy settings for containers, Dockerfiles and Compose."],
  "connect.terminalFresh": ["Connect: Fresh Terminal", "Open a new terminal with the proxy variables set."],
  "connect.terminalExisting": ["Connect: Existing Terminal", "A script that sets the proxy in your current terminal."],
  "connect.android": ["Connect: Android", "Wi-Fi proxy and certificate steps for Android."],
  "connect.ios": ["Connect: iOS Manual Setup", "Wi-Fi proxy and certificate trust steps for iPhone and iPad."],
  "connect.anything": ["Connect: Anything", "Proxy addresses, environment variables and the certificate."],
};

const commandsZh: Record<string, Entry> = {
  sendRequest: ["发送请求", "编写并通过代理发送 HTTP 请求。"],
  importRequest: ["导入请求", "导入 cURL 命令、HTTP Raw 请求或 OpenAPI 文档。"],
  qrCode: ["二维码工具", "把链接生成二维码，便于手机扫码访问。"],
  codeSnippet: ["代码片段工具", "把 cURL 命令转换为多种语言的代码。"],
  diffText: ["文本对比工具", "并排比较两段文本或 JSON。"],
  jsonPreview: ["JSON 预览工具", "格式化并浏览 JSON 文档。"],
  jsonToTs: ["JSON 转 TypeScript", "根据 JSON 生成 TypeScript 接口。"],
  settings: ["打开设置", "外观、语言、快捷键与高级选项。"],
  themeSystem: ["跟随系统主题", "使用操作系统的浅色或深色外观。"],
  themeToggleToLight: ["切换到浅色主题", "使用浅色外观。"],
  themeToggleToDark: ["切换到深色主题", "使用深色外观。"],
  rootCertDownload: ["根证书下载", "根证书的下载地址与二维码。"],
  connectCenter: ["连接应用中心", "让浏览器、终端、容器和手机接入代理。"],
  forwardRules: ["转发规则", "打开转发规则。"],
  bypassRules: ["Bypass 规则", "打开不经过代理的主机列表。"],
  dnsRules: ["DNS 配置", "打开 DNS 环境与 hosts。"],
  downstreamRules: ["外部代理", "打开外部代理设置。"],
  hideSidebar: ["隐藏侧边栏", "隐藏左侧筛选栏。"],
  showSidebar: ["显示侧边栏", "显示左侧筛选栏。"],
  detailBottom: ["详情在底部", "在表格下方显示会话详情。"],
  detailRight: ["详情在侧边", "在表格右侧显示会话详情。"],
  "connect.chromeNew": ["连接：Google Chrome（新 Profile）", "以独立 Profile 通过代理启动 Chrome。"],
  "connect.chromeDefault": ["连接：Google Chrome（默认 Profile）", "接管默认 Profile，通过代理重新启动 Chrome。"],
  "connect.electron": ["连接：Electron", "通过代理启动本地 Electron 应用。"],
  "connect.docker": ["连接：Docker", "容器、Dockerfile 与 Compose 的代理配置。"],
  "connect.terminalFresh": ["连接：Fresh Terminal", "打开一个已注入代理环境变量的新终端。"],
  "connect.terminalExisting": ["连接：Existing Terminal", "为当前终端生成代理脚本。"],
  "connect.android": ["连接：Android", "Android 的 Wi-Fi 代理与证书步骤。"],
  "connect.ios": ["连接：iOS 手动设置", "iPhone / iPad 的 Wi-Fi 代理与证书信任步骤。"],
  "connect.anything": ["连接：Anything", "通用代理地址、环境变量与证书入口。"],
};

const commandsEs: Record<string, Entry> = {
  sendRequest: ["Enviar solicitud", "Redacta y envía una solicitud HTTP a través del proxy."],
  importRequest: [
    "Importar solicitud",
    "Importa un comando cURL, una solicitud HTTP sin procesar o un documento OpenAPI.",
  ],
  qrCode: ["Herramienta de código QR", "Convierte una URL en un código QR para el móvil."],
  codeSnippet: ["Fragmentos de código", "Convierte un comando cURL en código para muchos lenguajes."],
  diffText: ["Comparar textos", "Compara dos textos o documentos JSON lado a lado."],
  jsonPreview: ["Vista previa de JSON", "Formatea y recorre un documento JSON."],
  jsonToTs: ["JSON a TypeScript", "Genera interfaces TypeScript a partir de JSON."],
  settings: ["Abrir ajustes", "Apariencia, idioma, atajos y opciones avanzadas."],
  themeSystem: ["Seguir el tema del sistema", "Usa la apariencia clara u oscura del sistema operativo."],
  themeToggleToLight: ["Cambiar al tema claro", "Usa la apariencia clara."],
  themeToggleToDark: ["Cambiar al tema oscuro", "Usa la apariencia oscura."],
  rootCertDownload: ["Descargar certificado raíz", "Dirección de descarga y código QR del certificado raíz."],
  connectCenter: [
    "Centro de conexión de apps",
    "Configura navegadores, terminales, contenedores y móviles para usar el proxy.",
  ],
  forwardRules: ["Reglas de reenvío", "Abre las reglas de reenvío."],
  bypassRules: ["Reglas de bypass", "Abre los hosts que no pasan por el proxy."],
  dnsRules: ["Configuración DNS", "Abre los entornos DNS y los hosts."],
  downstreamRules: ["Proxy externo", "Abre los ajustes del proxy externo."],
  hideSidebar: ["Ocultar barra lateral", "Oculta la barra lateral de filtros."],
  showSidebar: ["Mostrar barra lateral", "Muestra la barra lateral de filtros."],
  detailBottom: ["Detalle abajo", "Muestra el detalle de la sesión debajo de la tabla."],
  detailRight: ["Detalle a la derecha", "Muestra el detalle de la sesión junto a la tabla."],
  "connect.chromeNew": [
    "Conectar: Google Chrome (perfil nuevo)",
    "Inicia Chrome con un perfil propio a través del proxy.",
  ],
  "connect.chromeDefault": [
    "Conectar: Google Chrome (perfil predeterminado)",
    "Reinicia Chrome con tu perfil predeterminado a través del proxy.",
  ],
  "connect.electron": ["Conectar: Electron", "Inicia una aplicación Electron local con el proxy."],
  "connect.docker": ["Conectar: Docker", "Ajustes de proxy para contenedores, Dockerfiles y Compose."],
  "connect.terminalFresh": ["Conectar: terminal nueva", "Abre una terminal nueva con las variables del proxy."],
  "connect.terminalExisting": [
    "Conectar: terminal existente",
    "Un script que configura el proxy en tu terminal actual.",
  ],
  "connect.android": ["Conectar: Android", "Pasos de proxy Wi-Fi y certificado para Android."],
  "connect.ios": ["Conectar: iOS manual", "Pasos de proxy Wi-Fi y confianza del certificado para iPhone y iPad."],
  "connect.anything": ["Conectar: cualquier cosa", "Direcciones del proxy, variables de entorno y el certificado."],
};

const commandsFr: Record<string, Entry> = {
  sendRequest: ["Envoyer une requête", "Composer et envoyer une requête HTTP via le proxy."],
  importRequest: ["Importer une requête", "Importer une commande cURL, une requête HTTP brute ou un document OpenAPI."],
  qrCode: ["Outil QR code", "Transformer une URL en QR code pour un téléphone."],
  codeSnippet: ["Extraits de code", "Convertir une commande cURL en code pour de nombreux langages."],
  diffText: ["Comparer des textes", "Comparer deux textes ou documents JSON côte à côte."],
  jsonPreview: ["Aperçu JSON", "Mettre en forme et parcourir un document JSON."],
  jsonToTs: ["JSON vers TypeScript", "Générer des interfaces TypeScript à partir de JSON."],
  settings: ["Ouvrir les réglages", "Apparence, langue, raccourcis et options avancées."],
  themeSystem: ["Suivre le thème du système", "Utiliser l'apparence claire ou sombre du système."],
  themeToggleToLight: ["Passer au thème clair", "Utiliser l'apparence claire."],
  themeToggleToDark: ["Passer au thème sombre", "Utiliser l'apparence sombre."],
  rootCertDownload: ["Télécharger le certificat racine", "Adresse de téléchargement et QR code du certificat racine."],
  connectCenter: [
    "Centre de connexion des apps",
    "Configurer navigateurs, terminaux, conteneurs et téléphones pour le proxy.",
  ],
  forwardRules: ["Règles de transfert", "Ouvrir les règles de transfert."],
  bypassRules: ["Règles de bypass", "Ouvrir les hôtes qui évitent le proxy."],
  dnsRules: ["Configuration DNS", "Ouvrir les environnements DNS et les hôtes."],
  downstreamRules: ["Proxy externe", "Ouvrir les réglages du proxy externe."],
  hideSidebar: ["Masquer la barre latérale", "Masquer la barre latérale des filtres."],
  showSidebar: ["Afficher la barre latérale", "Afficher la barre latérale des filtres."],
  detailBottom: ["Détail en bas", "Afficher le détail de la session sous le tableau."],
  detailRight: ["Détail à droite", "Afficher le détail de la session à côté du tableau."],
  "connect.chromeNew": [
    "Connecter : Google Chrome (nouveau profil)",
    "Démarrer Chrome avec son propre profil via le proxy.",
  ],
  "connect.chromeDefault": [
    "Connecter : Google Chrome (profil par défaut)",
    "Redémarrer Chrome sur votre profil par défaut via le proxy.",
  ],
  "connect.electron": ["Connecter : Electron", "Démarrer une application Electron locale avec le proxy."],
  "connect.docker": ["Connecter : Docker", "Réglages du proxy pour conteneurs, Dockerfiles et Compose."],
  "connect.terminalFresh": ["Connecter : nouveau terminal", "Ouvrir un nouveau terminal avec les variables du proxy."],
  "connect.terminalExisting": [
    "Connecter : terminal existant",
    "Un script qui règle le proxy dans votre terminal actuel.",
  ],
  "connect.android": ["Connecter : Android", "Étapes du proxy Wi-Fi et du certificat pour Android."],
  "connect.ios": [
    "Connecter : iOS manuel",
    "Étapes du proxy Wi-Fi et de la confiance du certificat pour iPhone et iPad.",
  ],
  "connect.anything": ["Connecter : n'importe quoi", "Adresses du proxy, variables d'environnement et certificat."],
};

function commandTree(entries: Record<string, Entry>): TranslationTree {
  const out: TranslationTree = {};
  for (const [name, [title, description]] of Object.entries(entries)) {
    const parts = name.split(".");
    let node = out;
    for (const part of parts.slice(0, -1)) node = (node[part] ??= {}) as TranslationTree;
    node[parts[parts.length - 1]] = { title, description };
  }
  return out;
}

export const paletteTexts: Record<"en" | "zh" | "es" | "fr", TranslationTree> = {
  en: {
    label: "Command Palette",
    placeholder: "Search commands, paste URL, cURL or JSON...",
    empty: "No matching commands",
    filters: {
      all: "All",
      recommended: "Recommended",
      tools: "Tools",
      connectApps: "Connect Apps",
      rules: "Rules",
      view: "View",
      system: "System",
    },
    tags: {
      url: "URL",
      curl: "cURL",
      json: "JSON",
      text: "Text",
      browser: "Browser",
      terminal: "Terminal",
      mobile: "Mobile",
      proxy: "Proxy",
      certificate: "Certificate",
    },
    commands: commandTree(commandsEn),
  },
  zh: {
    label: "命令面板",
    placeholder: "搜索命令，或粘贴 URL、cURL、JSON...",
    empty: "没有匹配的命令",
    filters: {
      all: "全部",
      recommended: "推荐",
      tools: "工具",
      connectApps: "连接应用",
      rules: "规则",
      view: "视图",
      system: "系统",
    },
    tags: {
      url: "URL",
      curl: "cURL",
      json: "JSON",
      text: "文本",
      browser: "浏览器",
      terminal: "终端",
      mobile: "移动端",
      proxy: "代理",
      certificate: "证书",
    },
    commands: commandTree(commandsZh),
  },
  es: {
    label: "Paleta de comandos",
    placeholder: "Busca comandos o pega una URL, cURL o JSON...",
    empty: "No hay comandos coincidentes",
    filters: {
      all: "Todo",
      recommended: "Recomendado",
      tools: "Herramientas",
      connectApps: "Conectar apps",
      rules: "Reglas",
      view: "Vista",
      system: "Sistema",
    },
    tags: {
      url: "URL",
      curl: "cURL",
      json: "JSON",
      text: "Texto",
      browser: "Navegador",
      terminal: "Terminal",
      mobile: "Móvil",
      proxy: "Proxy",
      certificate: "Certificado",
    },
    commands: commandTree(commandsEs),
  },
  fr: {
    label: "Palette de commandes",
    placeholder: "Rechercher des commandes, coller une URL, cURL ou JSON...",
    empty: "Aucune commande correspondante",
    filters: {
      all: "Tout",
      recommended: "Recommandé",
      tools: "Outils",
      connectApps: "Connecter des apps",
      rules: "Règles",
      view: "Affichage",
      system: "Système",
    },
    tags: {
      url: "URL",
      curl: "cURL",
      json: "JSON",
      text: "Texte",
      browser: "Navigateur",
      terminal: "Terminal",
      mobile: "Mobile",
      proxy: "Proxy",
      certificate: "Certificat",
    },
    commands: commandTree(commandsFr),
  },
};

// The palette's own shortcut text when no binding can be shown.
export function paletteShortcutText(mac: boolean): string {
  return `${mac ? "Cmd" : "Ctrl"}+K`;
}
