// The example site in headless Chromium: the real zarvo binary serves a copy of example/ on a
// free loopback port, and a real browser loads the home page, follows the links of a generated
// listing asked with and without the final "/", and submits both forms of the CGI example,
// checking what each resulting page shows.
//
// Exit codes: 0 when every check passed, 1 when one failed, 77 (skipped) when Chromium or this
// folder's node_modules is missing. Every wait is bounded; the server and the browser are ended
// whatever happens. The browser reaches nothing but the server: every host name resolves to
// nothing and every request elsewhere is refused and counted as a failure.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SKIPPED = 77;
const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.ZARVO_SOURCE_DIR || path.resolve(HERE, "../../..");
const BINARY = process.env.ZARVO_BINARY || "";
const CHROMIUM = process.env.CHROMIUM_BINARY || "/usr/bin/chromium";
const STARTUP_LIMIT_MS = 15000;
const PAGE_LIMIT_MS = 15000;
const WHOLE_RUN_LIMIT_MS = 180000;
const ESC = "\x1b";

function skip(reason) {
    console.log(`SKIP: ${reason}`);
    process.exit(SKIPPED);
}

function isExecutable(file) {
    try {
        fs.accessSync(file, fs.constants.X_OK);
        return fs.statSync(file).isFile();
    } catch {
        return false;
    }
}

function freePort() {
    return new Promise((resolve, reject) => {
        const probe = net.createServer();
        probe.once("error", reject);
        probe.listen(0, "127.0.0.1", () => {
            const { port } = probe.address();
            probe.close(() => resolve(port));
        });
    });
}

function canConnect(port) {
    return new Promise((resolve) => {
        const socket = net.connect({ host: "127.0.0.1", port });
        socket.setTimeout(1000);
        socket.once("connect", () => {
            socket.destroy();
            resolve(true);
        });
        socket.once("timeout", () => {
            socket.destroy();
            resolve(false);
        });
        socket.once("error", () => resolve(false));
    });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// zarvo in a copy of the example site, with the three variables the CGI form needs, its
// keyboard a pipe that ESC is written to at the end.
class Server {
    constructor() {
        this.folder = fs.mkdtempSync(path.join(os.tmpdir(), "zarvo_browser_"));
        fs.cpSync(path.join(SOURCE_DIR, "example"), this.folder, { recursive: true });
        this.outputPath = path.join(this.folder, "output.txt");
        this.exit = null;
    }

    async start() {
        this.port = await freePort();
        const output = fs.openSync(this.outputPath, "w");
        this.process = spawn(BINARY, [], {
            cwd: this.folder,
            env: {
                ...process.env,
                NETKERN_LISTEN: "127.0.0.1",
                NETKERN_LISTEN_PORTS: `80=${this.port}`,
                NETKERN_DNS: "none",
                PC_SCREEN: "text",
                QUERY_STRING: "-",
                REQUEST_METHOD: "-",
                CONTENT_LENGTH: "-",
            },
            stdio: ["pipe", output, output],
        });
        fs.closeSync(output);
        this.ended = new Promise((resolve) => {
            this.process.once("exit", (code, signal) => {
                this.exit = { code, signal };
                resolve(this.exit);
            });
        });
        const deadline = Date.now() + STARTUP_LIMIT_MS;
        while (!(await canConnect(this.port))) {
            if (this.exit) {
                throw new Error(`zarvo ended at start-up: ${this.output()}`);
            }
            if (Date.now() > deadline) {
                throw new Error(`zarvo does not listen on port ${this.port}`);
            }
            await sleep(50);
        }
        // That probe connection ends at once; give the loop a moment to listen again.
        await sleep(300);
        this.origin = `http://127.0.0.1:${this.port}`;
    }

    output() {
        try {
            return fs.readFileSync(this.outputPath, "utf8");
        } catch {
            return "";
        }
    }

    // ESC ends the server; its exit code is its answer.
    async stop() {
        if (!this.process || this.exit) {
            return this.exit;
        }
        this.process.stdin.end(ESC);
        const ended = await Promise.race([this.ended, sleep(PAGE_LIMIT_MS).then(() => null)]);
        if (!ended) {
            this.process.kill("SIGKILL");
            await this.ended;
            return null;
        }
        return ended;
    }

    kill() {
        if (this.process && !this.exit) {
            this.process.kill("SIGKILL");
        }
    }

    remove() {
        fs.rmSync(this.folder, { recursive: true, force: true });
    }
}

// The page's <title> and first <h1> in the example site's own file.
function titleOf(relative) {
    const text = fs.readFileSync(path.join(SOURCE_DIR, "example", "WWW", relative), "latin1");
    return text.match(/<title>([^<]*)<\/title>/i)[1];
}

// What the example CGI program's page shows: its variables and its fields.
async function formAnswer(page) {
    return page.evaluate(() => {
        const variables = {};
        for (const row of document.querySelectorAll("table tr")) {
            variables[row.querySelector("th").textContent] = row.querySelector("td").textContent;
        }
        const fields = [...document.querySelectorAll("ul li")].map((item) => {
            const name = item.querySelector("b").textContent;
            return [name, item.textContent.slice(name.length + 2)];
        });
        return {
            title: document.title,
            variables,
            fields,
            input: document.querySelector("pre").textContent,
        };
    });
}

const results = [];

async function check(name, body) {
    try {
        await body();
        results.push(true);
        console.log(`ok - ${name}`);
    } catch (error) {
        results.push(false);
        console.log(`not ok - ${name}\n    ${String(error.stack || error).replace(/\n/g, "\n    ")}`);
    }
}

async function main() {
    if (!BINARY || !isExecutable(BINARY)) {
        skip("ZARVO_BINARY is not built");
    }
    const nodeMajor = Number(process.versions.node.split(".")[0]);
    if (nodeMajor < 20) {
        skip(`node ${process.versions.node} is older than the 20 that playwright-core needs`);
    }
    if (!isExecutable(CHROMIUM)) {
        skip(`no Chromium at ${CHROMIUM} (Debian's package "chromium"; .ci/run installs it)`);
    }
    let chromium;
    try {
        ({ chromium } = await import("playwright-core"));
    } catch {
        skip(`playwright-core is not installed: run "npm ci" in ${HERE}`);
    }

    const server = new Server();
    let browser;
    const watchdog = setTimeout(() => {
        console.log(`not ok - the whole run took longer than ${WHOLE_RUN_LIMIT_MS} ms`);
        server.kill();
        process.exit(1);
    }, WHOLE_RUN_LIMIT_MS);
    try {
        await server.start();
        browser = await chromium.launch({
            executablePath: CHROMIUM,
            headless: true,
            timeout: STARTUP_LIMIT_MS,
            // Root needs --no-sandbox. Nothing but 127.0.0.1 resolves, so nothing but the loopback
            // server is reached.
            args: ["--no-sandbox", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--disable-gpu"],
        });
        const context = await browser.newContext();
        const elsewhere = [];
        await context.route("**/*", (route) => {
            const url = route.request().url();
            if (url.startsWith(server.origin + "/")) {
                return route.continue();
            }
            elsewhere.push(url);
            return route.abort();
        });
        const page = await context.newPage();
        page.setDefaultTimeout(PAGE_LIMIT_MS);
        page.setDefaultNavigationTimeout(PAGE_LIMIT_MS);
        const failed = [];
        page.on("requestfailed", (request) => failed.push(request.url()));
        const url = (relative) => server.origin + relative;

        await check("the home page loads with its picture", async () => {
            const response = await page.goto(url("/"));
            assert.equal(response.status(), 200);
            assert.equal(await page.title(), titleOf("INDEX.HTM"));
            assert.equal(await page.textContent("h1"), "Welcome");
            const picture = page.locator('img[src="/LOGO.PNG"]');
            await picture.evaluate((img) =>
                img.complete ? null : new Promise((done) => img.addEventListener("load", done)));
            assert.ok((await picture.evaluate((img) => img.naturalWidth)) > 0,
                "the logo did not load");
        });

        await check("the home page's Documents link leads to the listing of DOCS", async () => {
            await page.goto(url("/"));
            await Promise.all([page.waitForURL(url("/DOCS/")), page.click("text=Documents")]);
            assert.equal(await page.title(), "Directory listing");
            assert.match(await page.textContent("body"), /Listing directory: WWW\\DOCS\\/);
        });

        // Each link of the generated listing, from the listing asked with and without the
        // final "/", leads to the file itself.
        for (const listing of ["/DOCS/", "/DOCS"]) {
            for (const file of ["FAQ.HTM", "GUIDE.HTM"]) {
                await check(`${file} from the listing of ${listing}`, async () => {
                    const response = await page.goto(url(listing));
                    assert.equal(response.status(), 200);
                    assert.equal(await page.title(), "Directory listing");
                    const target = url(`/DOCS/${file}`);
                    const [arrived] = await Promise.all([
                        page.waitForResponse((r) => r.url() === target),
                        page.click(`a:text-is("${file}")`),
                    ]);
                    await page.waitForURL(target);
                    assert.equal(arrived.status(), 200);
                    assert.equal(await page.title(), titleOf(`DOCS/${file}`));
                });
            }
        }

        await check("the query form sends its fields, as typed, to the CGI program", async () => {
            await page.goto(url("/FORM.HTM"));
            const typed = "a+b & c=d <i>x</i> 100%";
            const form = page.locator('form[method="get"]');
            await form.locator('input[name="name"]').fill(typed);
            await Promise.all([
                page.waitForURL((target) => target.pathname === "/cgi_bin/form.bat"),
                form.locator('input[type="submit"]').click(),
            ]);
            const query = new URL(page.url()).search.slice(1);
            const answer = await formAnswer(page);
            assert.equal(answer.title, "What the form sent");
            assert.deepEqual(answer.fields,
                             [["name", typed], ["message", "hello & welcome"], ["form", "query"]]);
            assert.deepEqual(answer.variables, {
                QUERY_STRING: query,
                REQUEST_METHOD: "GET",
                CONTENT_LENGTH: String(query.length),
            });
            assert.equal(answer.input, query);
            // The way back carries this page, query and all, in its Referer.
            await Promise.all([page.waitForURL(url("/FORM.HTM")),
                               page.click("text=Back to the form")]);
            assert.equal(await page.title(), titleOf("FORM.HTM"));
        });

        await check("the body form posts its fields to the CGI program", async () => {
            await page.goto(url("/FORM.HTM"));
            const form = page.locator('form[method="post"]');
            const [request] = await Promise.all([
                page.waitForRequest((r) => r.method() === "POST"),
                form.locator('input[type="submit"]').click(),
            ]);
            await page.waitForURL(url("/cgi_bin/form.bat"));
            const body = request.postData();
            const answer = await formAnswer(page);
            assert.equal(answer.title, "What the form sent");
            // The text area's line end travels as CR LF; the page's text shows it as a line end.
            assert.match(body, /message=a\+few\+lines%0D%0Aof\+text/);
            assert.deepEqual(answer.fields,
                             [["name", "zarvo"], ["message", "a few lines\nof text"]]);
            assert.equal(answer.variables.REQUEST_METHOD, "POST");
            assert.equal(answer.variables.CONTENT_LENGTH, String(body.length));
            assert.equal(answer.input, body);
        });

        await check("the browser asked nothing but the server, and every request got through",
                    async () => {
            assert.deepEqual(elsewhere, []);
            assert.deepEqual(failed, []);
        });
    } finally {
        if (browser) {
            await browser.close().catch(() => {});
        }
        await check("ESC ends the server with exit code 0", async () => {
            const ended = await server.stop();
            assert.deepEqual(ended, { code: 0, signal: null },
                             `zarvo's output:\n${server.output()}`);
        });
        server.kill();
        server.remove();
        clearTimeout(watchdog);
    }
}

main()
    .catch((error) => {
        console.log(`not ok - ${String(error.stack || error)}`);
        results.push(false);
    })
    .finally(() => {
        const passed = results.filter(Boolean).length;
        console.log(`${passed} passed, ${results.length - passed} failed`);
        process.exitCode = passed === results.length && results.length > 0 ? 0 : 1;
    });
