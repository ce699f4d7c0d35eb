// The dashboard's entry: "?repo=<id>" shows that app's page, anything else the apps list.

import { showList } from './list.js';
import { showPreview } from './previews.js';
import { showRepo } from './repo.js';

const params = new URLSearchParams(location.search);
const conn = document.getElementById('conn');
const setLive = (live) => {
  conn.classList.toggle('live', live);
  conn.textContent = live ? 'Live' : 'Reconnecting…';
};

const repo = params.get('repo');
const preview = params.get('preview');
if (repo !== null && /^\d+$/.test(repo) && preview) showPreview(Number(repo), preview, setLive);
else if (repo !== null && /^\d+$/.test(repo)) showRepo(Number(repo), setLive);
else showList(params, setLive);
